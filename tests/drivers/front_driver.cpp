// Test driver: the `http` command's front exactly as the command assembles it, with the
// request history and the inspector, but without a tunnel. It proxies to a local backend
// (or serves a folder), prints one JSON line with its addresses, and runs until standard
// input closes.
//
//   front_driver [--backend HOST:PORT | --file-server DIR] [--basic-auth U:P]
//       [--request-header K:V] [--rate-limit N] [--location L] [--no-colors] [--no-inspect]
//       [--fs-ui] [--first-port N] [--status-json TEXT] [--settings-json TEXT]
//
//   {"front":"127.0.0.1:41234","inspector":4040}
#include <atomic>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "cmd/http_front.h"
#include "cmd/http_options.h"
#include "httpext/history_handler.h"
#include "inspector/web_server.h"

namespace {

using namespace lumo;

// Also reports bad settings and a front that fails to start; main returns its result, so the exit
// status is 2.
int Usage(const std::string& problem) {
  std::cerr << "front_driver: " << problem << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  cmd::httpCommandOptions opts;
  opts.tunnelLocation = "ru";
  std::string portText;
  bool noColors = false;
  int firstPort = inspector::kFirstInspectPort;
  std::string statusJSON;
  std::string settingsJSON;  // replaces what the options give, for the pages' odd cases
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    // Steps i onto the flag's value so that the loop does not take it for a flag; a flag at the
    // end of the line gets an empty string.
    const auto value = [&]() -> std::string { return i + 1 < args.size() ? args[++i] : std::string(); };
    if (flag == "--backend") {
      portText = value();
    } else if (flag == "--file-server") {
      opts.fileServerDir = value();
    } else if (flag == "--basic-auth") {
      opts.basicAuthList.push_back(value());
    } else if (flag == "--request-header") {
      opts.requestHeader.push_back(value());
    } else if (flag == "--rate-limit") {
      opts.rateLimitValue = std::stoll(value());
    } else if (flag == "--location") {
      opts.tunnelLocation = value();
    } else if (flag == "--no-colors") {
      noColors = true;
    } else if (flag == "--no-inspect") {
      opts.inspectEnabled = false;
    } else if (flag == "--fs-ui") {
      opts.fsUI = true;
    } else if (flag == "--first-port") {
      firstPort = std::stoi(value());
    } else if (flag == "--status-json") {
      statusJSON = value();
    } else if (flag == "--settings-json") {
      settingsJSON = value();
    } else {
      return Usage("unknown flag " + flag);
    }
  }
  // portText is also empty when --backend came last without a value, so that case ends here too,
  // unless a folder is given.
  if (portText.empty() && opts.fileServerDir.empty()) return Usage("--backend or --file-server is required");

  auto settings = cmd::TunnelSettingsFromHTTPOptions(opts, "http://127.0.0.1:1");
  if (!settings) return Usage(settings.error().Text());
  auto local = cmd::parseLocalURL(cmd::localURLText(portText));
  if (!local) return Usage(local.error().Text());

  boost::asio::io_context ioc;
  auto history = std::make_shared<httpext::RequestHistory>();
  auto metrics = std::make_shared<httpext::RequestMetrics>();
  // The inspector is set up before the front exists, so its connection count goes through this
  // pointer and is 0 while the pointer is null.
  std::atomic<const cmd::HTTPFront*> frontSeen{nullptr};

  std::unique_ptr<inspector::InspectorServer> inspectorServer;
  // Stays empty with --no-inspect; otherwise it puts the history handler around the handler it is
  // given.
  cmd::HistoryWrap wrap;
  if (opts.inspectEnabled) {
    inspector::InspectorConfig config{
        .settingsJSON = settingsJSON.empty() ? core::TunnelSettingsJSON(*settings) : settingsJSON,
        .history = history,
        .metrics = metrics,
        .openConnections = [&frontSeen]() -> std::uint64_t {
          const cmd::HTTPFront* f = frontSeen.load();
          return f ? f->OpenConnections() : 0;
        },
        .fsUI = opts.fsUI,
        .firstPort = static_cast<std::uint16_t>(firstPort)};
    if (!statusJSON.empty()) config.statusJSON = [statusJSON] { return statusJSON; };
    inspectorServer = inspector::StartInspector(ioc, std::move(config));
    // Captures main's locals by reference; they are declared before the front and so outlive it.
    // The handler shares the history and metrics objects with the inspector.
    wrap = [&](httpext::Handler& next) {
      return httpext::NewHistoryHandler(history, noColors, !opts.fileServerDir.empty(), next, {}, metrics);
    };
  }

  // Takes pointers to opts and settings, so both must stay in place while the front runs.
  auto front = cmd::StartHTTPFront(
      {.opts = &opts, .settings = &*settings, .portText = portText, .localURL = *local, .history = wrap});
  if (!front) return Usage(front.error().Text());
  frontSeen.store(front->get());
  // The front's address is known only after it has started, hence this separate call.
  if (inspectorServer) inspectorServer->SetFrontAddress((*front)->Address());
  // Doubled braces print as single ones. std::endl flushes, so a process reading a pipe gets the
  // line at once; inspector is 0 when there is none.
  std::cout << fmt::format(R"({{"front":"{}","inspector":{}}})", (*front)->Address(),
                           inspectorServer ? inspectorServer->Port() : 0)
            << std::endl;

  std::vector<std::thread> threads;
  // Without the guard, run() would return as soon as no work is pending, and the threads would
  // end.
  auto work = boost::asio::make_work_guard(ioc);
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { ioc.run(); });
  std::string line;
  // Input is discarded; the loop holds main until end of input, the signal to shut down.
  while (std::getline(std::cin, line)) {
  }
  (*front)->Stop();
  if (inspectorServer) inspectorServer->Stop();
  work.reset();
  // stop() makes run() return without waiting for queued handlers. The threads must be joined
  // before main returns: destroying a joinable std::thread ends the program, and handlers refer to
  // main's locals.
  ioc.stop();
  for (auto& t : threads) t.join();
  return 0;
}
