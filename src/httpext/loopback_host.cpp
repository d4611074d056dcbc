#include "httpext/loopback_host.h"

#include <fmt/format.h>

#include "httpext/header_map.h"

namespace lumo::httpext {

bool LoopbackHostAllowed(std::string_view host, std::uint16_t port) {
  char suffix[8];
  const auto end = fmt::format_to_n(suffix, sizeof suffix, ":{}", port).out;
  const std::string_view portText(suffix, static_cast<std::size_t>(end - suffix));
  if (!host.ends_with(portText)) return false;
  const std::string_view name = host.substr(0, host.size() - portText.size());
  return name == "127.0.0.1" || EqualFold(name, "localhost");
}

}  // namespace lumo::httpext
