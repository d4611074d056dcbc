// Serves the http command's front for benchmarks: the chain and server exactly as the
// command assembles them, in front of a local service, without a tunnel.
//   lumo_front_bench PORT [--all-handlers]    prints the front's address, runs until killed
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "cmd/http_front.h"

int main(int argc, char** argv) {
  using namespace lumo;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [--all-handlers]\n", argv[0]);
    return 2;
  }
  cmd::httpCommandOptions opts;
  if (argc > 2 && std::strcmp(argv[2], "--all-handlers") == 0) {
    opts.keyAuthList = {"bench-key"};
    opts.basicAuthList = {"bench:secret"};
    opts.cidrAllowList = {"127.0.0.0/8"};
    opts.cidrDenyList = {"10.0.0.0/8"};
    opts.verifyWebhookProvider = "gitlab";
    opts.verifyWebhookSecret = "hook";
    opts.rateLimitValue = 2000000000;
    opts.requestHeader = {"X-Bench:1"};
    opts.responseHeader = {"X-Served-By:lumo"};
  }
  auto settings = cmd::NewTunnelSettingsFromHTTPOptions(opts, "");
  const std::string port = argv[1];
  auto url = cmd::parseLocalURL(cmd::localURLText(port));
  boost::asio::io_context ioc;
  auto front = cmd::StartHTTPFront(ioc, {.opts = &opts, .settings = &settings, .portText = port, .localURL = *url});
  if (!front) {
    std::fprintf(stderr, "%s\n", front.error().Text().c_str());
    return 1;
  }
  std::printf("%s\n", (*front)->Address().c_str());
  std::fflush(stdout);
  boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
  // Stop blocks until connections end, so it runs off the loop's threads.
  std::thread stopper;
  signals.async_wait([&](auto, int) {
    stopper = std::thread([&] {
      (*front)->Stop();
      ioc.stop();
    });
  });
  std::vector<std::thread> threads;
  unsigned n = std::max(1u, std::thread::hardware_concurrency());
  if (const char* threads = std::getenv("LUMO_BENCH_THREADS")) n = std::max(1, std::atoi(threads));
  for (unsigned i = 1; i < n; ++i) threads.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : threads) t.join();
  if (stopper.joinable()) stopper.join();
  return 0;
}
