#include "httpext/source_ips.h"

namespace lumo::httpext {
namespace {

std::string_view TrimSpace(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  const auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = hostport.substr(0, colon);
  const std::string_view port = hostport.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  } else if (host.find_first_of(":[]") != std::string_view::npos) {
    return std::nullopt;  // an IPv6 host must be bracketed
  }
  if (port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return std::pair{std::string(host), std::string(port)};
}

std::vector<core::IP> SourceIPs(const Request& r) {
  std::vector<core::IP> ips;
  std::string_view forwarded = r.header.Get("X-Forwarded-For");
  while (!forwarded.empty()) {
    const auto comma = forwarded.find(',');
    if (auto ip = core::ParseIP(TrimSpace(forwarded.substr(0, comma)))) ips.push_back(*ip);
    if (comma == std::string_view::npos) break;
    forwarded.remove_prefix(comma + 1);
  }
  if (!ips.empty()) return ips;
  if (auto ip = core::ParseIP(r.header.Get("X-Real-Ip"))) return {*ip};
  if (auto hp = SplitHostPort(r.remoteAddr)) {
    if (auto ip = core::ParseIP(hp->first)) return {*ip};
  }
  if (auto ip = core::ParseIP(r.remoteAddr)) return {*ip};
  return {};
}

}  // namespace lumo::httpext
