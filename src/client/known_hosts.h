// Trust on first use for tunnel nodes' host keys. Keys live in a file in the OpenSSH
// known_hosts format, one line per node address ("host" for port 22, "[host]:port"
// otherwise). A key seen for the first time is recorded; a different key for a recorded
// address is refused. The file is replaced atomically and readable by the owner only.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"

namespace lumo::client {

inline constexpr std::string_view kErrHostKeyMismatch = "host key mismatch";

class KnownHosts {
 public:
  explicit KnownHosts(std::string path) : path_(std::move(path)) {}

  // Check accepts a recorded key, records a new address, and fails with the kind
  // kErrHostKeyMismatch, naming the address and the file, when the key differs.
  [[nodiscard]] core::Status Check(std::string_view host, std::uint16_t port, std::string_view keyType,
                                   std::string_view keyBlob);

  [[nodiscard]] const std::string& Path() const { return path_; }

  // HostPattern is the address as the file writes it.
  [[nodiscard]] static std::string HostPattern(std::string_view host, std::uint16_t port);

 private:
  std::string path_;
  std::mutex mu_;
};

}  // namespace lumo::client
