// Input: X-Forwarded-For, X-Real-Ip and the remote address, separated by line feeds.
// Every address found must print in a form that parses back to the same address, and the
// first must be found alone as well.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "httpext/source_ips.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view parts[3];
  for (auto& part : parts) {
    const auto nl = in.find('\n');
    part = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  }
  lumo::httpext::Request r;
  if (!parts[0].empty()) r.header.Add("X-Forwarded-For", std::string(parts[0]));
  if (!parts[1].empty()) r.header.Add("X-Real-Ip", std::string(parts[1]));
  r.remoteAddr = std::string(parts[2]);
  const auto ips = lumo::httpext::SourceIPs(r);
  for (const auto& ip : ips) {
    const auto again = lumo::core::ParseIP(ip.String());
    if (!again || !(*again == ip)) std::abort();
  }
  const auto first = lumo::httpext::FirstSourceIP(r);
  if (first.has_value() != !ips.empty() || (first && !(*first == ips.front()))) std::abort();
  (void)lumo::core::ParseCIDR(parts[0]);
  return 0;
}
