// What the inspector reads while a run loop replaces the tunnel client at each attempt: the
// client's status, and for the status view how many attempts there were and since when the
// current one is connected.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client/client.h"
#include "core/tunnel_status.h"
#include "inspector/web_server.h"

namespace lumo::cmd {

class CurrentClient {
 public:
  void Set(std::shared_ptr<client::Client> c) {
    std::lock_guard lock(mu_);
    client_ = std::move(c);
    ++attempts_;
    connectedSince_.reset();
  }
  // Connected marks the current client's tunnel as up from now.
  void Connected() {
    std::lock_guard lock(mu_);
    connectedSince_ = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }
  [[nodiscard]] core::TunnelStatus Status() const {
    const auto c = Client();
    return c ? c->GetStatus() : core::TunnelStatus{};
  }
  [[nodiscard]] std::string StatusJSON() const {
    const auto c = Client();
    return c ? core::EncodeJson(c->GetStatus()) : std::string(inspector::kDisconnectedStatusJSON);
  }
  [[nodiscard]] inspector::TunnelFigures Figures() const {
    std::shared_ptr<client::Client> c;
    inspector::TunnelFigures f;
    {
      std::lock_guard lock(mu_);
      c = client_;
      f.reconnects = attempts_ > 0 ? attempts_ - 1 : 0;
      f.connectedSince = connectedSince_;
    }
    if (c) {
      const auto status = c->GetStatus();
      f.connected = status.Connected;
      f.address = status.Address;
    }
    if (!f.connected) f.connectedSince.reset();
    return f;
  }

 private:
  [[nodiscard]] std::shared_ptr<client::Client> Client() const {
    std::lock_guard lock(mu_);
    return client_;
  }

  mutable std::mutex mu_;
  std::shared_ptr<client::Client> client_;
  std::uint64_t attempts_ = 0;
  std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> connectedSince_;
};

}  // namespace lumo::cmd
