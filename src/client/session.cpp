/*
 * Carries one tunnel attempt from the service's connect call to the end of its accept loop.
 * Client::Start fetches the node's address and password, builds the two watchers and hands over to
 * Session::Run, which blocks its thread on two coroutines in turn, setUp and acceptLoop, both
 * running on serial_. The watchers start only after setUp has succeeded. The attempt ends through
 * the context, whose callbacks close the listener and the connection, mark the client disconnected
 * and stop the watchers; a failed accept on a disconnected client then ends the loop without an
 * error.
 */
#include "client/session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <charconv>
#include <thread>

#include "client/channel_stream.h"
#include "client/client.h"
#include "client/known_hosts.h"
#include "client/platform_names.h"
#include "client/splice.h"
#include "core/tunnel_status.h"
#include "logging/control_escape.h"
#include "logging/logger.h"
#include "ssh/connection.h"
#include "stringext/color.h"

namespace lumo::client {
namespace asio = boost::asio;

namespace {

// Six failed accepts in a row are tolerated; the seventh ends the session.
constexpr int kMaxAcceptFailures = 6;
constexpr std::chrono::milliseconds kAcceptRetryTick{100};

// Splits at the last colon, so an IPv6 host may hold colons of its own, and strips its brackets:
// "[::1]:2222" gives "::1" and 2222. A port above 65535 overflows the 16-bit value and is refused,
// as are trailing characters like "22x".
core::Result<std::pair<std::string, std::uint16_t>> SplitHostPort(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return core::Fail(fmt::format("address {}: missing port in address", address));
  std::string host(address.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string_view port = address.substr(colon + 1);
  std::uint16_t value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc{} || end != port.data() + port.size()) {
    return core::Fail(fmt::format("address {}: invalid port", address));
  }
  return std::pair{host, value};
}

ssh::HostKeyCallback TrustOnFirstUse(std::shared_ptr<KnownHosts> hosts) {
  // Without a store, a fresh one with no file takes its place. It lives only as long as the
  // callback, so its keys are not carried over to another attempt.
  if (!hosts) hosts = std::make_shared<KnownHosts>(core::Fail("no known hosts file was given"));
  return [hosts](std::string_view hostAddress, const ssh::HostKey& key) -> core::Status {
    const auto split = SplitHostPort(hostAddress);
    if (!split) return std::unexpected(split.error());
    return hosts->Check(split->first, split->second, key.type,
                        std::string_view(reinterpret_cast<const char*>(key.blob.data()), key.blob.size()));
  };
}

// Closes the listener (its cancel-tcpip-forward is queued first), then the connection, and
// signals `closed` once the socket is closed.
asio::awaitable<void> closeSession(std::shared_ptr<ssh::Connection> conn,
                                   std::shared_ptr<std::shared_ptr<ssh::RemoteListener>> listener,
                                   std::shared_ptr<core::Context> closed) {
  // The slot is read only now, on the executor where setUp fills it: the attempt may end before
  // the forward is up, and then it is still empty.
  if (*listener) (*listener)->Close();
  conn->Close();
  co_await conn->Drained();
  closed->Cancel();
}

}  // namespace

core::Status Client::Start(std::shared_ptr<core::Context> ctx) {
  logging::Debug("TunnelClient is started");
  const core::ConnectOptions request{.ForwardsTo = o_.AnnounceAddress,
                                     .Protocol = o_.Protocol,
                                     .Location = o_.Location,
                                     .Subdomain = o_.Subdomain,
                                     .Token = o_.LumoToken,
                                     .OS = kOSName,
                                     .Arch = kArchName};
  auto reply = serverCli_->Connect(request);
  if (!reply) return std::unexpected(core::Wrap("Failed to get connection settings", reply.error()));
  tunnelID_ = reply->TunnelID;
  remoteAddress_ = reply->Address;

  // Both watchers get the same end; if ended_ is not set, either of them ends the whole program.
  WatcherEnd end = ended_ ? ended_ : WatcherEnd(EndProgram);
  sessionTerminationHandler_ = std::make_shared<SessionTerminationHandler>(reply->SessionDuration, end);
  // The reader captures the service, not the client, so the client does not own a handler that
  // owns it back.
  tunnelStatusHandler_ = std::make_shared<TunnelStatusHandler>(
      [service = serverCli_](std::int64_t id) -> core::Result<bool> {
        auto tunnel = service->GetTunnel(id);
        if (!tunnel) return std::unexpected(tunnel.error());
        return tunnel->Active;
      },
      tunnelID_, std::move(end));

  if (!reply->Banner.empty()) {
    logging::Info("{}", stringext::Colorize(stringext::Color::Blue, logging::EscapeOutside(reply->Banner)));
  }
  logging::Debug("Connect to {} tunnel", tunnelID_);
  // The temporary Session lives until Run returns, after the coroutines that use it have ended.
  // Callbacks that may run later capture shared pointers instead of this.
  return Session(shared_from_this(), std::move(ctx), std::move(reply->Token)).Run();
}

Session::Session(std::shared_ptr<Client> client, std::shared_ptr<core::Context> ctx, std::string password)
    : client_(std::move(client)), ctx_(std::move(ctx)), password_(std::move(password)) {}

core::Status Session::Run() {
  Client& c = *client_;
  const auto address = SplitHostPort(c.remoteAddress_);
  if (!address) return std::unexpected(core::Wrap("Failed to connect to remote server", address.error()));

  serial_ = c.loop_.Serial();
  // The password is moved out here, so a Session can be run only once.
  conn_ = ssh::MakeConnection(
      serial_, {.user = "lumo", .password = std::move(password_), .hostKeyCallback = TrustOnFirstUse(c.o_.HostKeys)});
  auto closed = core::Context::Make();
  c.setSessionClosed(closed);
  // Ending the attempt closes at once, so that a handshake does not hang on a silent node; the
  // listener first, so that its cancel-tcpip-forward leaves before our DISCONNECT.
  ctx_->OnCancel([conn = conn_, listener = listener_, closed] {
    // Spawned on the connection's executor, whichever thread cancels, so that closing does not run
    // beside other work on the connection.
    asio::co_spawn(conn->get_executor(), closeSession(conn, listener, closed), asio::detached);
  });

  // get() blocks this thread until the coroutine ends, so Run must not be called on a thread that
  // serial_ needs, or it would wait for itself.
  auto listener = asio::co_spawn(serial_, setUp(address->first, address->second), asio::use_future).get();
  if (!listener) return std::unexpected(listener.error());

  // The watchers start before startCleanUp registers their Stop, so a Stop cannot come ahead of
  // its Start.
  c.sessionTerminationHandler_->Start();
  c.tunnelStatusHandler_->Start();
  startCleanUp();
  return asio::co_spawn(serial_, acceptLoop(*listener), asio::use_future).get();
}

asio::awaitable<core::Result<std::shared_ptr<ssh::RemoteListener>>> Session::setUp(std::string host,
                                                                                   std::uint16_t port) {
  Client& c = *client_;
  if (auto status = co_await conn_->Handshake(host, port); !status) {
    co_return std::unexpected(core::Wrap("Failed to connect to remote server", status.error()));
  }
  // Port 0 leaves the choice of the port to the SSH server.
  auto listener = co_await conn_->ListenTcpip("127.0.0.1", 0);
  if (!listener) {
    conn_->Close();
    co_return std::unexpected(core::Wrap("Failed to listen: " + c.forwardDescription(), listener.error()));
  }
  const std::string request = core::EncodeJson(core::ServerInfoRequest{c.o_.Protocol});
  auto reply = co_await conn_->SendRequest("server-info", true, std::vector<std::uint8_t>(request.begin(), request.end()));
  // Used once the listener exists but is not yet in listener_, so the cancel callback cannot close
  // it and this must.
  const auto fail = [&](std::string_view message, const core::Error& cause) {
    (*listener)->Close();
    conn_->Close();
    return std::unexpected(core::Wrap(message, cause));
  };
  if (!reply) co_return fail("Failed to send service request", reply.error());
  std::string publicURL;
  // A refused request is no failure: the session goes on with an empty publicURL. Only a missing
  // reply or one that cannot be parsed ends the set-up.
  if (reply->accepted) {
    auto info = core::ParseServerInfoResponse(
        std::string_view(reinterpret_cast<const char*>(reply->payload.data()), reply->payload.size()));
    if (!info) co_return fail("Failed to parse service response", info.error());
    publicURL = std::move(info->HostURL);
  }
  *listener_ = *listener;
  // Comes before acceptLoop starts, which would otherwise take its first failed accept for an
  // orderly end.
  c.setConnected(std::move(publicURL));
  co_return *listener;
}

asio::awaitable<core::Status> Session::acceptLoop(std::shared_ptr<ssh::RemoteListener> listener) {
  Client& c = *client_;
  asio::steady_timer ticker(serial_);
  auto nextTick = std::chrono::steady_clock::now() + kAcceptRetryTick;
  int failures = 0;
  // Served in the process, the connection crosses no loopback socket; the server sees it as it
  // would see the dialled one.
  const bool serveLocal = c.o_.ServeLocalStream && !c.o_.LocalAddress.empty() &&
                          c.o_.ServeLocalAddress == c.o_.LocalAddress;
  while (true) {
    auto channel = co_await listener->Accept();
    if (channel) {
      if (serveLocal) {
        // Read before the call, because the channel is moved away in the same argument list.
        const std::uint16_t port = (*channel)->OriginatorPort();
        (void)c.o_.ServeLocalStream(MakeChannelStream(std::move(*channel)), port);
      } else {
        // Detached, so that a long connection does not hold up the next accept.
        asio::co_spawn(serial_, handle(std::move(*channel), c.o_.LocalAddress, c.forwardDescription()),
                       asio::detached);
      }
      failures = 0;
      continue;
    }
    if (!c.connected()) co_return core::Status{};
    // The first failure in a row sees 0 here and pauses; the seventh sees 6 and returns. Any
    // accepted channel sets the count back to 0.
    if (failures >= kMaxAcceptFailures) co_return std::unexpected(core::Wrap("Failed to accept connection", channel.error()));
    logging::Debug("Failed to accept connection: {}", channel.error().Text());
    // The pause is the wait for the ticker's next tick, not a fresh period each time.
    const auto now = std::chrono::steady_clock::now();
    while (nextTick <= now) nextTick += kAcceptRetryTick;
    // With ticks at 100, 200 and 300 ms, a failure at 250 ms waits only 50 ms.
    ticker.expires_at(nextTick);
    boost::system::error_code ec;
    // redirect_error puts the outcome in ec instead of throwing, so an aborted wait simply leads
    // to the next accept.
    co_await ticker.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    ++failures;
  }
}

void Session::startCleanUp() {
  // Holds the client rather than this, since the Session may be gone when the callback or its
  // thread runs; the client keeps both handlers alive.
  ctx_->OnCancel([client = client_] {
    client->setDisconnected();
    // Stopping the watchers waits for a check in progress; never on the cancelling thread. The
    // listener and the connection are closed at once by Run's own callback.
    std::thread([client] {
      // Were a watcher's own end function to cancel the context, calling Stop on that thread would
      // make it wait for itself.
      client->sessionTerminationHandler_->Stop();
      client->tunnelStatusHandler_->Stop();
      logging::Debug("{} - done", client->forwardDescription());
    }).detach();
  });
}

}  // namespace lumo::client
