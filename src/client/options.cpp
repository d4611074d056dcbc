/*
 * Rewrites the two address fields in place, the local one first because the announced one may copy
 * it.
 */
#include "client/options.h"

namespace lumo::client {

void NormalizeOptions(Options& options) {
  const auto colon = options.LocalAddress.rfind(':');
  if (colon != std::string::npos && options.LocalAddress.find(':') == colon) {
    const std::string host = options.LocalAddress.substr(0, colon);
    if (host.empty() || host.starts_with("0.")) options.LocalAddress = "127.0.0.1" + options.LocalAddress.substr(colon);
  }
  if (options.AnnounceAddress.empty()) options.AnnounceAddress = options.LocalAddress;
  if (options.AnnounceAddress.starts_with("http://")) options.AnnounceAddress.erase(0, 7);
}

}  // namespace lumo::client
