// Serves the http command's front for benchmarks: the chain and server exactly as the
// command assembles them, in front of a local service, without a tunnel.
//   lumo_front_bench PORT [--all-handlers]    prints the front's address, runs until killed
#include <pthread.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
  cmd::FrontParams params{.opts = &opts, .settings = &settings, .portText = port, .localURL = *url};
  // The command's default (one loop per core but one) unless an experiment asks for another count.
  if (const char* threads = std::getenv("LUMO_BENCH_THREADS")) params.threads = std::max(1, std::atoi(threads));
  // Blocked before the front's threads start, so that they inherit it; this thread only
  // waits for the signal to stop.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  auto front = cmd::StartHTTPFront(std::move(params));
  if (!front) {
    std::fprintf(stderr, "%s\n", front.error().Text().c_str());
    return 1;
  }
  std::printf("%s\n", (*front)->Address().c_str());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  (*front)->Stop();
  return 0;
}
