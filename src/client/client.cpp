/*
 * Carries one connection attempt on two detached threads: one runs the session, the other polls
 * until it is up or time runs out. They meet in conn_ and addr_, guarded by lock_, which
 * setConnected and setDisconnected write and Wait reads through GetStatus. Each thread holds a
 * shared_ptr to the client, so one must already own it when Run is called, as NewClient arranges.
 */
#include "client/client.h"

#include <thread>

#include "build/version.h"
#include "client/semver.h"
#include "logging/control_escape.h"
#include "logging/logger.h"

namespace lumo::client {

core::Error ErrTimedOut() { return core::Error("Timed out", kErrTimedOut); }

bool IsClosedNetwork(const core::Error* err) {
  return err != nullptr && err->Text().find("use of closed network connection") != std::string::npos;
}

Client::Client(Options options, std::shared_ptr<TunnelService> service, core::User user, core::EventLoop& loop)
    : o_(std::move(options)), user_(std::move(user)), serverCli_(std::move(service)), loop_(loop) {}

core::Result<std::shared_ptr<Client>> Client::NewClient(Options& options, core::EventLoop& loop,
                                                        const TunnelServiceFactory& makeService) {
  // Comes first because the service is made from the normalised address and token, and the client
  // keeps a copy of the same options.
  NormalizeOptions(options);
  auto service = makeService(options.LumoAddress, options.LumoToken);
  auto user = service->CurrentUser();
  if (!user) return std::unexpected(user.error());
  return std::make_shared<Client>(options, std::move(service), std::move(*user), loop);
}

void Client::Run(std::shared_ptr<core::Context> ctx, RunSink sink) {
  auto shared = std::make_shared<RunSink>(std::move(sink));
  if (shared->ended) {
    // Set before either thread starts, so the session can read it without a lock.
    ended_ = [shared, ctx](core::Error e) {
      if (!ctx->Cancelled()) shared->ended(std::move(e));
    };
  }
  std::thread([self = shared_from_this(), ctx, shared] {
    if (auto status = self->Start(ctx); !status && !ctx->Cancelled()) shared->failed(status.error());
  }).detach();
  std::thread([self = shared_from_this(), ctx, shared] {
    auto status = self->Wait(ctx, kConnectTimeout);
    // Wait also returns success when the context ends, so this check keeps a cancelled attempt
    // from being reported as connected.
    if (ctx->Cancelled()) return;
    if (status) {
      shared->connected();
    } else {
      shared->failed(status.error());
    }
  }).detach();
}

core::Status Client::Wait(const std::shared_ptr<core::Context>& ctx, std::chrono::nanoseconds timeout) {
  constexpr std::chrono::milliseconds kPollPeriod{10};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::unexpected(ErrTimedOut());
    // Sleeps on the context, so a cancel ends the wait early. With 4 ms left it sleeps 4 ms, not
    // 10, and the status is read once more before the timeout is reported.
    if (ctx->WaitFor(std::min<std::chrono::nanoseconds>(kPollPeriod, deadline - now))) return {};
    if (const auto status = GetStatus(); status.Connected) {
      if (o_.Name.empty()) {
        logging::Info("Forwarding {} -> {}", logging::Outside(status.Address), o_.AnnounceAddress);
      } else {
        logging::Info("[{}] Forwarding {} -> {}", o_.Name, logging::Outside(status.Address), o_.AnnounceAddress);
      }
      return {};
    }
  }
}

core::TunnelStatus Client::GetStatus() const {
  std::lock_guard lock(lock_);
  return {conn_, addr_};
}

bool Client::connected() const {
  std::lock_guard lock(lock_);
  return conn_;
}

void Client::setConnected(std::string address) {
  std::lock_guard lock(lock_);
  conn_ = true;
  addr_ = std::move(address);
}

void Client::setDisconnected() {
  std::lock_guard lock(lock_);
  conn_ = false;
  addr_.clear();
}

void Client::setSessionClosed(std::shared_ptr<core::Context> closed) {
  std::lock_guard lock(lock_);
  sessionClosed_ = std::move(closed);
}

void Client::WaitClosed(std::chrono::nanoseconds timeout) const {
  std::shared_ptr<core::Context> closed;
  {
    // Only the pointer is taken under the lock; waiting with it held would block GetStatus and the
    // setters.
    std::lock_guard lock(lock_);
    closed = sessionClosed_;
  }
  if (closed) (void)closed->WaitFor(timeout);
}

std::string Client::forwardDescription() const {
  return "SSH forward " + o_.LocalAddress + "-" + remoteAddress_;
}

std::optional<Update> Client::IsUpdateAvailable() const {
  const auto current = ParseSemVer(build::Version);
  if (!current) return std::nullopt;
  const auto settings = serverCli_->GetSettings();
  if (!settings) return std::nullopt;
  const auto latest = ParseSemVer(settings->Version);
  // Only a strictly newer release counts: 1.2.0 against 1.2.0 compares as 0 and gives nothing, as
  // does a version that cannot be parsed.
  if (!latest || CompareSemVer(*latest, *current) <= 0) return std::nullopt;
  return Update{current->String(), latest->String()};
}

}  // namespace lumo::client
