// Trust on first use for tunnel nodes' host keys. Keys live in a file in the OpenSSH
// known_hosts format, one line per node address ("host" for port 22, "[host]:port"
// otherwise). A key seen for the first time is recorded; a different key for a recorded
// address is refused. The file is replaced atomically and readable by the owner only.
//
// A tunnel must not depend on a writable configuration folder: when the file cannot be read
// or written (or no folder for it exists), one warning says why, and the keys seen are
// trusted for the life of the object, still refusing a changed key within that time.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace lumo::client {

inline constexpr std::string_view kErrHostKeyMismatch = "host key mismatch";

class KnownHosts {
 public:
  // path is the file, or the reason why there is none.
  explicit KnownHosts(core::Result<std::string> path) : path_(std::move(path)) {}

  // Check accepts a recorded key, records a new address, and fails with the kind
  // kErrHostKeyMismatch, naming the address and where the key was recorded, when the key
  // differs. It fails for no other reason.
  [[nodiscard]] core::Status Check(std::string_view host, std::uint16_t port, std::string_view keyType,
                                   std::string_view keyBlob);

  // HostPattern is the address as the file writes it.
  [[nodiscard]] static std::string HostPattern(std::string_view host, std::uint16_t port);

 private:
  // trustForThisRun keeps a key in memory and warns, the first time only, that the file failed.
  void trustForThisRun(const std::string& pattern, std::string_view keyType, const std::string& encoded,
                       const core::Error& why);

  core::Result<std::string> path_;
  std::mutex mu_;
  std::map<std::string, std::pair<std::string, std::string>> trusted_;  // pattern -> type, base64 key
  bool warned_ = false;
};

}  // namespace lumo::client
