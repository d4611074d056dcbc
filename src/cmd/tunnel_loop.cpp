#include "cmd/tunnel_loop.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "api/transport.h"
#include "client/known_hosts.h"
#include "cmd/config_file.h"
#include "cmd/stop_signals.h"
#include "core/event_loop.h"
#include "logging/control_escape.h"
#include "logging/logger.h"
#include "pathext/config_path.h"
#include "profiler/profiler.h"
#include "retry/simple_backoff.h"
#include "stringext/duration.h"

namespace lumo::cmd {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kBackOffMin = 1s;
constexpr auto kBackOffMax = 15s;
// How long a stop waits for the session's last words to the node (cancel-tcpip-forward, then
// DISCONNECT) before the process ends; the connection itself gives up after as long.
constexpr auto kStopFlushTime = 2s;

struct ClientMade {
  core::Result<std::shared_ptr<client::Client>> client;
};
struct Connected {};
struct Failed {
  core::Error error;
};
// What the session watchers report for a tunnel of several, in place of ending the program.
struct Ended {
  core::Error error;
};
struct Event {
  std::uint64_t attempt = 0;  // events of abandoned attempts are ignored
  std::variant<ClientMade, Connected, Failed, Ended> what;
};

// The loop's mailbox: session outcomes from the clients' threads and stop requests from the
// signal thread. A stop is held (room for one) until the loop next waits.
class LoopEvents {
 public:
  void Post(Event event) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(event));
    }
    cv_.notify_all();
  }
  void PostStop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
  }
  // Next returns an event, or nothing on a stop request or when the deadline passes (then
  // stopped() tells which).
  std::optional<Event> Next(std::optional<Clock::time_point> deadline) {
    std::unique_lock lock(mu_);
    const auto ready = [this] { return stop_ || !events_.empty(); };
    if (deadline) {
      if (!cv_.wait_until(lock, *deadline, ready)) return std::nullopt;
    } else {
      cv_.wait(lock, ready);
    }
    if (stop_) return std::nullopt;
    Event event = std::move(events_.front());
    events_.pop_front();
    return event;
  }
  bool stopped() {
    std::lock_guard lock(mu_);
    return stop_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> events_;
  bool stop_ = false;
};

// WaitFor returns the next event of this attempt, or nothing on stop or deadline.
std::optional<Event> WaitFor(LoopEvents& events, std::uint64_t attempt, std::optional<Clock::time_point> deadline) {
  while (true) {
    auto event = events.Next(deadline);
    if (!event || event->attempt == attempt) return event;
  }
}

// The host keys live beside the configuration file; with no configuration folder they are
// kept for this run only, since a tunnel given its token needs no configuration at all.
std::shared_ptr<client::KnownHosts> OpenKnownHosts(Settings& settings) {
  auto config = settings.configPath.empty() ? pathext::GetCliConfigPath() : settings.configPath;
  if (!config) return std::make_shared<client::KnownHosts>(std::unexpected(config.error()));
  return std::make_shared<client::KnownHosts>((std::filesystem::path(*config).parent_path() / "known_hosts").string());
}

}  // namespace

void EndTunnelCommand(const core::Status& status) {
  logging::Flush();
  std::fflush(stdout);
  std::_Exit(status ? 0 : 1);
}

std::string ResolveToken(Settings& settings, const std::string& tokenOption) {
  std::string token = tokenOption;
  if (token.empty()) token = LoadConfigOrExit(settings).Token;
  if (token.empty()) logging::Fatal("Lumo token must be specified");
  return token;
}

std::string GreetTunnelCommand(Settings& settings, const std::string& tokenOption, bool pprof, core::EventLoop& loop) {
  std::string token = ResolveToken(settings, tokenOption);
  logging::Info("Welcome to Lumo");
  profiler::CheckAndStart(pprof, loop.Io());
  return token;
}

namespace {

// The part of a run that its tunnels share.
struct RunShared {
  Settings& settings;
  core::EventLoop& loop;
  std::shared_ptr<client::KnownHosts> knownHosts;
  std::atomic<bool> greeted{false};  // the account and update lines are written once per run
};

// keepTunnel is one tunnel's loop. It returns nothing after a stop (the attempt cancelled and
// its session given kStopFlushTime to say goodbye), or why a named tunnel has ended.
std::optional<core::Error> keepTunnel(RunShared& run, const TunnelLoopParams& params, LoopEvents& events) {
  Settings& settings = run.settings;
  const bool named = !params.name.empty();
  const std::string prefix = named ? "[" + params.name + "] " : "";
  retry::SimpleBackOff backoff(kBackOffMin, kBackOffMax);
  backoff.Reset();
  std::shared_ptr<core::Context> ctx;
  std::shared_ptr<client::Client> live;  // the attempt in progress, if any
  const auto finish = [&](std::optional<core::Error> why) {
    if (ctx) ctx->Cancel();
    if (live) live->WaitClosed(kStopFlushTime);
    return why;
  };

  for (std::uint64_t attempt = 1;; ++attempt) {
    client::Options options{.LumoAddress = settings.apiAddr,
                            .LumoToken = params.token,
                            .LocalAddress = params.localAddress,
                            .AnnounceAddress = params.announceAddress,
                            .Location = params.location,
                            .Protocol = params.protocol,
                            .Subdomain = params.subdomain,
                            .Name = params.name,
                            .ServeLocalAddress = params.serveLocalAddress,
                            .ServeLocalStream = params.serveLocal,
                            .HostKeys = run.knownHosts};
    // Made on a thread of its own, so a stop request need not wait for the API's retries.
    std::thread([&events, attempt, options, &loop = run.loop]() mutable {
      events.Post({attempt, ClientMade{client::Client::NewClient(options, loop)}});
    }).detach();
    auto made = WaitFor(events, attempt, std::nullopt);
    if (!made) return finish(std::nullopt);
    auto& result = std::get<ClientMade>(made->what).client;
    if (!result) {
      if (named) return finish(result.error());
      logging::Fatal("{}", logging::Outside(result.error().Text()));
    }
    std::shared_ptr<client::Client> tunnel = *result;
    if (params.onClient) params.onClient(tunnel);

    if (!backoff.HasAttempts() && !run.greeted.exchange(true)) {
      if (const auto update = tunnel->IsUpdateAvailable()) {
        logging::Info("> New version available: {} -> {}", update->Current, logging::Outside(update->Latest));
        logging::Info("> Update instructions: {}", settings.myAddr);
      }
      logging::Info("Account: {}", logging::Outside(tunnel->user() ? tunnel->user()->String() : std::string()));
      if (params.onFirstAttempt) params.onFirstAttempt();
    }

    ctx = core::Context::Make();
    live = tunnel;
    client::RunSink sink{.connected = [&events, attempt] { events.Post({attempt, Connected{}}); },
                         .failed = [&events, attempt](core::Error e) { events.Post({attempt, Failed{std::move(e)}}); }};
    if (named) sink.ended = [&events, attempt](core::Error e) { events.Post({attempt, Ended{std::move(e)}}); };
    tunnel->Run(ctx, std::move(sink));

    while (true) {
      auto event = WaitFor(events, attempt, std::nullopt);
      if (!event) return finish(std::nullopt);
      if (std::holds_alternative<Connected>(event->what)) {
        if (backoff.HasAttempts()) logging::Info("{}Connection established", prefix);
        if (params.onConnected) params.onConnected();
        backoff.Reset();
        continue;
      }
      if (auto* ended = std::get_if<Ended>(&event->what)) return finish(ended->error);
      if (!std::holds_alternative<Failed>(event->what)) continue;
      const core::Error& error = std::get<Failed>(event->what).error;
      // The service answered the connect call with a refusal (a taken subdomain, an unknown
      // location): trying again gets the same answer, so one of several tunnels gives up.
      if (named && error.Is(api::kErrServer)) return finish(error);
      const auto delay = backoff.Backoff();
      logging::Error("{}{}, retrying in {}", prefix, logging::Outside(error.Text()), stringext::FormatDuration(delay));
      ctx->Cancel();
      live.reset();
      // Only a stop request ends this wait early; outcomes of the abandoned attempt are dropped.
      (void)WaitFor(events, 0, Clock::now() + delay);
      if (events.stopped()) return finish(std::nullopt);
      break;
    }
  }
}

}  // namespace

core::Status RunTunnelLoop(Settings& settings, core::EventLoop& loop, TunnelLoopParams params) {
  auto events = std::make_shared<LoopEvents>();
  WatchStopSignals([events] { events->PostStop(); });
  RunShared run{.settings = settings, .loop = loop, .knownHosts = OpenKnownHosts(settings)};
  (void)keepTunnel(run, params, *events);
  if (params.onStop) params.onStop();
  logging::Info("Bye");
  return {};
}

core::Status RunTunnels(Settings& settings, core::EventLoop& loop, std::vector<TunnelLoopParams> tunnels) {
  struct Tunnel {
    TunnelLoopParams params;
    LoopEvents events;
    std::thread thread;
  };
  // Kept alive by the signal watcher, which may still post after this function has returned.
  auto all = std::make_shared<std::vector<std::unique_ptr<Tunnel>>>();
  for (auto& params : tunnels) {
    all->push_back(std::make_unique<Tunnel>());
    all->back()->params = std::move(params);
  }
  WatchStopSignals([all] {
    for (auto& t : *all) t->events.PostStop();
  });

  std::atomic<std::size_t> ended{0};
  RunShared run{.settings = settings, .loop = loop, .knownHosts = OpenKnownHosts(settings)};
  for (auto& t : *all) {
    t->thread = std::thread([&run, &ended, tunnel = t.get()] {
      const auto why = keepTunnel(run, tunnel->params, tunnel->events);
      if (!why) return;
      logging::Error("[{}] Tunnel ended: {}", tunnel->params.name, logging::Outside(why->Text()));
      ++ended;
    });
  }
  for (auto& t : *all) t->thread.join();
  for (auto& t : *all) {
    if (t->params.onStop) t->params.onStop();
  }
  if (ended == all->size()) {
    logging::Error("No tunnel left");
    return core::Fail("no tunnel left");
  }
  logging::Info("Bye");
  return {};
}

}  // namespace lumo::cmd
