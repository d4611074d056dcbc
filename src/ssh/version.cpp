/*
 * Builds the identification this client sends and reads the server's. The reader keeps the
 * unfinished line and a count of skipped lines between calls, so input may arrive in pieces of any
 * size; each LF either drops a preamble line or ends the exchange.
 */
#include "ssh/version.h"

#include "build/version.h"

namespace lumo::ssh {

std::string ClientIdentification() {
  // The version part may hold neither spaces nor '-' (RFC 4253 4.2).
  std::string version(build::Version);
  for (char& c : version)
    if (c == '-' || c == ' ') c = '.';
  return "SSH-2.0-lumo_" + version;
}

core::Result<std::optional<std::string>> VersionLineReader::Feed(ByteView input, std::size_t& used) {
  used = 0;
  while (used < input.size()) {
    char c = static_cast<char>(input[used++]);
    if (c == '\0') return core::Fail("NUL in the server's identification", kErrProtocol);
    if (c != '\n') {
      if (line_.size() >= kMaxVersionLineBytes) return core::Fail("server's banner line too long", kErrProtocol);
      line_ += c;
      continue;
    }
    std::string line = std::move(line_);
    // A moved-from string has an unspecified value, so it is cleared before the next line starts.
    line_.clear();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.starts_with("SSH-")) {
      if (++lines_ > kMaxPreambleLines) return core::Fail("too many lines before the server's identification", kErrProtocol);
      continue;
    }
    // The 2 stands for CR LF: 253 characters pass, 254 fail.
    if (line.size() + 2 > kMaxIdentificationBytes) return core::Fail("server's identification too long", kErrProtocol);
    if (!line.starts_with("SSH-2.0-") && !line.starts_with("SSH-1.99-"))
      return core::Fail("unsupported protocol version: " + SanitizeText(line, 64), kErrProtocol);
    return line;
  }
  return std::nullopt;
}

}  // namespace lumo::ssh
