// The identification exchange (RFC 4253 section 4.2). Sans-IO: feed what the socket gave until
// the server's identification line is complete; bytes after it belong to the packet decoder.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "core/error.h"
#include "ssh/wire.h"

namespace lumo::ssh {

// Lines the server may send before its identification, and their length (OpenSSH kex.c).
inline constexpr std::size_t kMaxPreambleLines = 1024;
inline constexpr std::size_t kMaxVersionLineBytes = 8192;
// RFC 4253 4.2: the identification is at most 255 bytes including CR LF.
inline constexpr std::size_t kMaxIdentificationBytes = 255;

// Our identification, without CR LF: "SSH-2.0-lumo_<version>".
[[nodiscard]] std::string ClientIdentification();

class VersionLineReader {
 public:
  // Consumes bytes from `input` up to the end of the identification line and sets `used` to
  // their count. Returns the identification without CR LF once complete, nullopt while more
  // input is needed.
  [[nodiscard]] core::Result<std::optional<std::string>> Feed(ByteView input, std::size_t& used);

 private:
  std::string line_;
  std::size_t lines_ = 0;
};

}  // namespace lumo::ssh
