// What the inspector reads while a run loop replaces the tunnel client at each attempt.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "client/client.h"
#include "core/tunnel_status.h"
#include "inspector/inspector.h"

namespace lumo::cmd {

class CurrentClient {
 public:
  void Set(std::shared_ptr<client::Client> c) { client_.store(std::move(c)); }
  [[nodiscard]] core::TunnelStatus Status() const {
    const auto c = client_.load();
    return c ? c->GetStatus() : core::TunnelStatus{};
  }
  [[nodiscard]] std::string StatusJSON() const {
    const auto c = client_.load();
    return c ? core::EncodeJson(c->GetStatus()) : std::string(inspector::kDisconnectedStatusJSON);
  }

 private:
  std::atomic<std::shared_ptr<client::Client>> client_;
};

}  // namespace lumo::cmd
