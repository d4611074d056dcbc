// Test driver: the `http` front with the request history and the inspector, without a
// tunnel. It proxies to a local backend (or serves a folder), prints one JSON line with its
// addresses, and runs until standard input closes.
//
//   inspector_front_driver --backend 127.0.0.1:8000 [--file-server DIR] [--basic-auth u:p]
//       [--no-colors] [--no-inspect] [--fs-ui] [--first-port N] [--location L]
//       [--status-json TEXT] [--settings-json TEXT] [--request-header K:V] [--rate-limit N]
//
// --rate-limit only shows in the settings; no limiter is built.
//
//   {"front":"127.0.0.1:41234","inspector":4040}
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "cmd/http_options.h"
#include "front/access_handlers.h"
#include "front/file_server.h"
#include "front/header_override.h"
#include "front/pages.h"
#include "front/reverse_proxy.h"
#include "httpext/history_handler.h"
#include "httpext/server.h"
#include "inspector/inspector.h"

namespace {

using namespace lumo;

// Parsed command line. The backend address is held twice: split into host and port for the proxy,
// and whole in portText for the error page.
struct Args {
  std::string backendHost = "127.0.0.1";
  std::string backendPort;
  std::string portText;
  bool noColors = false;
  bool inspect = true;
  int firstPort = inspector::kFirstInspectPort;
  std::string statusJSON;
  std::string settingsJSON;  // replaces what the options give, for the pages' odd cases
  cmd::httpCommandOptions opts;
};

int Usage(const std::string& problem) {
  std::cerr << "inspector_front_driver: " << problem << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  a.opts.tunnelLocation = "ru";
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    // Advances i to the value it returns; flag still refers to the flag's own element, and a
    // missing value reads as empty.
    const auto value = [&]() -> std::string { return i + 1 < args.size() ? args[++i] : std::string(); };
    if (flag == "--backend") {
      a.portText = value();
      // Splits at the last colon, so localhost:8000 gives localhost and 8000, and a host that
      // itself contains colons keeps them.
      const auto colon = a.portText.rfind(':');
      if (colon == std::string::npos) return Usage("--backend wants host:port");
      a.backendHost = a.portText.substr(0, colon);
      a.backendPort = a.portText.substr(colon + 1);
    } else if (flag == "--file-server") {
      a.opts.fileServerDir = value();
    } else if (flag == "--basic-auth") {
      a.opts.basicAuthList.push_back(value());
    } else if (flag == "--request-header") {
      a.opts.requestHeader.push_back(value());
    } else if (flag == "--rate-limit") {
      a.opts.rateLimitValue = std::stoll(value());
    } else if (flag == "--location") {
      a.opts.tunnelLocation = value();
    } else if (flag == "--no-colors") {
      a.noColors = true;
    } else if (flag == "--no-inspect") {
      a.inspect = false;
    } else if (flag == "--fs-ui") {
      a.opts.fsUI = true;
    } else if (flag == "--first-port") {
      a.firstPort = std::stoi(value());
    } else if (flag == "--settings-json") {
      a.settingsJSON = value();
    } else if (flag == "--status-json") {
      a.statusJSON = value();
    } else {
      return Usage("unknown flag " + flag);
    }
  }
  // An empty port, as in "localhost:", passes the split above and is caught here unless a folder
  // is served.
  if (a.backendPort.empty() && a.opts.fileServerDir.empty()) return Usage("--backend or --file-server is required");

  auto settings = cmd::TunnelSettingsFromHTTPOptions(a.opts, "http://127.0.0.1:1");
  if (!settings) return Usage(settings.error().Text());

  boost::asio::io_context ioc;
  auto history = std::make_shared<httpext::RequestHistory>();

  std::unique_ptr<inspector::InspectorServer> inspectorServer;
  if (a.inspect) {
    inspector::InspectorConfig config{.settingsJSON = a.settingsJSON.empty() ? core::TunnelSettingsJSON(*settings)
                                                                             : a.settingsJSON,
                                      .history = history,
                                      .fsUI = a.opts.fsUI,
                                      .firstPort = static_cast<std::uint16_t>(a.firstPort)};
    // Holds its own copy of the text, so the callback does not depend on a.
    if (!a.statusJSON.empty()) config.statusJSON = [text = a.statusJSON] { return text; };
    inspectorServer = inspector::StartInspector(ioc, std::move(config));
  }

  // Declared before the backend, whose error callback refers to it, so it is destroyed after the
  // backend.
  const front::Template badGateway = front::loadTemplate("502.html");
  std::unique_ptr<httpext::Handler> backend;
  // A folder wins when both --file-server and --backend are given.
  if (!a.opts.fileServerDir.empty()) {
    backend = std::make_unique<front::FileServer>(front::DiskFileSystem(a.opts.fileServerDir));
  } else {
    backend = std::make_unique<front::ReverseProxy>(
        ioc, a.backendHost, a.backendPort, nullptr,
        [&](httpext::ResponseWriter& w, httpext::Request& r, const core::Error& err) -> httpext::Task<void> {
          // The proxy passes its error here, and the 502 page shows the backend as typed on the
          // command line, the request's method and path, and the error text.
          front::TemplateData data;
          data["Port"] = a.portText;
          data["Method"] = r.method;
          data["Path"] = r.path;
          data["Error"] = err.Text();
          data["RequestID"] = std::string(r.header.Get("X-Request-ID"));
          (void)co_await front::RenderPage(w, 502, badGateway, data);
        });
  }
  // next points to the outermost handler so far. Each step below wraps it, so the chain is built
  // from the inside out and a request meets the handlers in reverse: request headers, history,
  // basic auth, backend. Optional ones are left out.
  httpext::Handler* next = backend.get();
  const front::Template unauthorized = front::loadTemplate("401.html");
  // Lives outside the if because the chain may point to it until main ends.
  front::BasicAuthHandler basicAuth;
  if (settings->BasicAuthUsersMap) {
    basicAuth.Page = &unauthorized;
    basicAuth.Users = *settings->BasicAuthUsersMap;
    basicAuth.Next = next;
    next = &basicAuth;
  }
  std::unique_ptr<httpext::Handler> historyHandler;
  if (a.inspect) {
    // Sits outside basic auth, so a request refused there still passes through the history
    // handler.
    historyHandler = httpext::NewHistoryHandler(history, a.noColors, !a.opts.fileServerDir.empty(), *next);
    next = historyHandler.get();
  }

  // Outermost when used, so the history handler and the backend both come after the header
  // changes.
  front::RequestHeaderHandler requestHeaders;
  if (settings->RequestHeaders) {
    requestHeaders.Headers = *settings->RequestHeaders;
    requestHeaders.Next = next;
    next = &requestHeaders;
  }

  // Must come after the chain is complete: the server is given the handler that next points to at
  // this moment.
  auto server = httpext::Server::ListenLoopback(ioc, *next);
  if (!server) return Usage(server.error().Text());
  (*server)->Start();
  // Printed only once the server listens, so whoever reads the address can connect to it.
  std::cout << fmt::format(R"({{"front":"{}","inspector":{}}})", (*server)->Address(),
                           inspectorServer ? inspectorServer->Port() : 0)
            << std::endl;

  std::vector<std::thread> threads;
  auto work = boost::asio::make_work_guard(ioc);
  // Two threads run the same io_context, so handlers of different connections may run at the same
  // time.
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { ioc.run(); });
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  (*server)->Stop();
  if (inspectorServer) inspectorServer->Stop();
  work.reset();
  // The servers are stopped first, while the threads still run; stop() then ends run() without
  // draining what is queued, and the joins keep main's locals alive until both threads are out.
  ioc.stop();
  for (auto& t : threads) t.join();
  return 0;
}
