// What a tunnel client asks of the service's REST API. The production implementation sends
// the calls through the API client with the user's token and the retrying transport; tests
// give a fake. Calls block; they are never made on the event loop's threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/connect.h"
#include "core/error.h"
#include "core/system_settings.h"
#include "core/tunnel.h"
#include "core/user.h"

namespace lumo::client {

class TunnelService {
 public:
  virtual ~TunnelService() = default;
  virtual core::Result<core::User> CurrentUser() = 0;
  virtual core::Result<core::Connect> Connect(const core::ConnectOptions& options) = 0;
  virtual core::Result<core::Tunnel> GetTunnel(std::int64_t id) = 0;
  virtual core::Result<core::SystemSettings> GetSettings() = 0;
};

// ApiTunnelService makes the service for the API at address, authenticated by token.
[[nodiscard]] std::shared_ptr<TunnelService> ApiTunnelService(const std::string& address, const std::string& token);

using TunnelServiceFactory = std::function<std::shared_ptr<TunnelService>(const std::string& address,
                                                                          const std::string& token)>;

}  // namespace lumo::client
