/*
 * Gives the tunnel client its service over the REST API. The factory returns a usable object in
 * either case: a working API client is wrapped and calls are forwarded to it, while a failure to
 * make one is kept as an error that every later call returns. Callers so need no null check and
 * meet the failure at their first call, which in Client::NewClient is CurrentUser.
 */
#include "api/client.h"
#include "client/tunnel_service.h"

namespace lumo::client {
namespace {

// The tunnel client's calls, authenticated by the user's token and retried by the transport.
class ApiService final : public TunnelService {
 public:
  explicit ApiService(std::unique_ptr<api::Client> client) : client_(std::move(client)) {}

  core::Result<core::User> CurrentUser() override { return client_->InternalCli.CurrentUser(); }
  core::Result<core::Connect> Connect(const core::ConnectOptions& options) override {
    // The API call is handed a pointer to this copy, so the caller's const options stay as they
    // were.
    core::ConnectOptions copy = options;
    return client_->Connect.Lumo(&copy);
  }
  core::Result<core::Tunnel> GetTunnel(std::int64_t id) override { return client_->InternalCli.GetTunnel(id); }
  core::Result<core::SystemSettings> GetSettings() override { return client_->System.GetSettings(); }

 private:
  std::unique_ptr<api::Client> client_;
};

// Used only where New cannot fail: every call reports why the client could not be made.
class BrokenService final : public TunnelService {
 public:
  explicit BrokenService(core::Error error) : error_(std::move(error)) {}
  core::Result<core::User> CurrentUser() override { return std::unexpected(error_); }
  core::Result<core::Connect> Connect(const core::ConnectOptions&) override { return std::unexpected(error_); }
  core::Result<core::Tunnel> GetTunnel(std::int64_t) override { return std::unexpected(error_); }
  core::Result<core::SystemSettings> GetSettings() override { return std::unexpected(error_); }

 private:
  core::Error error_;
};

}  // namespace

std::shared_ptr<TunnelService> ApiTunnelService(const std::string& address, const std::string& token) {
  auto client = api::New(address, {api::WithUserToken(token), api::WithRetryTransport()});
  if (!client) return std::make_shared<BrokenService>(client.error());
  return std::make_shared<ApiService>(std::move(*client));
}

}  // namespace lumo::client
