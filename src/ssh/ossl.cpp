/*
 * Turns OpenSSL return codes and its per-thread error queue into Status and Error values.
 */
#include "ssh/ossl.h"

#include <openssl/err.h>
#include <openssl/rand.h>

namespace lumo::ssh {

core::Status RandomBytes(std::span<std::uint8_t> out) {
  if (out.empty()) return {};
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return std::unexpected(OsslError("random bytes"));
  return {};
}

core::Error OsslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  // Drops whatever else is queued, so a later failure is not explained by a leftover code.
  ERR_clear_error();
  std::string text(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  } else {
    text += ": failed";
  }
  return core::Error(std::move(text));
}

}  // namespace lumo::ssh
