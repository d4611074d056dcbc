/*
 * Works out a visitor's IP from request headers and, when they give none, from the connection
 * itself. The list form and the first-only form share one walk over the comma-separated header and
 * one fallback, so both agree on which address comes first. An entry that does not parse is
 * skipped and does not end the walk.
 */
#include "httpext/source_ips.h"

#include <algorithm>

namespace lumo::httpext {
namespace {

std::string_view TrimSpace(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A plain pass: find_first_of with a set searches the text once per character of the set.
bool HasBracket(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c == '[' || c == ']'; });
}

// ForwardedIPs hands each address that X-Forwarded-For lists to take, until take says stop.
template <class Take>
void ForwardedIPs(std::string_view forwarded, Take take) {
  while (!forwarded.empty()) {
    const auto comma = forwarded.find(',');
    if (auto ip = core::ParseIP(TrimSpace(forwarded.substr(0, comma)))) {
      if (!take(*ip)) return;
    }
    // This test must come before the step forward: npos + 1 wraps to 0, so the last entry would be
    // read again without end.
    if (comma == std::string_view::npos) return;
    forwarded.remove_prefix(comma + 1);
  }
}

// PeerIP is the address when X-Forwarded-For lists none.
std::optional<core::IP> PeerIP(const Request& r, std::string_view realIP) {
  if (auto ip = core::ParseIP(realIP)) return ip;
  if (r.remoteIP) return r.remoteIP;
  return AddressIP(r.remoteAddr);
}

}  // namespace

std::optional<core::IP> AddressIP(std::string_view address) {
  if (auto hp = SplitHostPort(address)) {
    if (auto ip = core::ParseIP(hp->first)) return ip;
  }
  // A bare IPv6 address lands here: "::1" splits at its last colon into host ":", which
  // SplitHostPort refuses.
  return core::ParseIP(address);
}

std::optional<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view hostport) {
  // The last colon divides, so "[::1]:80" gives "[::1]" and "80".
  const auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = hostport.substr(0, colon);
  const std::string_view port = hostport.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    // A lone "[" also fails here, so the size is at least 2 when the brackets are cut off.
    if (host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
    if (HasBracket(host)) return std::nullopt;
  } else if (HasBracket(host) || host.find(':') != std::string_view::npos) {
    return std::nullopt;  // an IPv6 host must be bracketed
  }
  // The port may be empty or not a number; callers that need a number must check it.
  if (HasBracket(port)) return std::nullopt;
  return std::pair{host, port};
}

std::vector<core::IP> SourceIPs(const Request& r) {
  std::vector<core::IP> ips;
  ForwardedIPs(r.header.Get("X-Forwarded-For"), [&](const core::IP& ip) {
    ips.push_back(ip);
    return true;
  });
  if (ips.empty()) {
    if (auto ip = PeerIP(r, r.header.Get("X-Real-Ip"))) ips.push_back(*ip);
  }
  return ips;
}

std::optional<core::IP> FirstSourceIP(const Request& r) {
  const auto [forwardedFor, realIP] = r.header.GetEach<2>({"X-Forwarded-For", "X-Real-Ip"});
  return FirstSourceIP(r, forwardedFor, realIP);
}

std::optional<core::IP> FirstSourceIP(const Request& r, std::string_view forwardedFor, std::string_view realIP) {
  std::optional<core::IP> first;
  ForwardedIPs(forwardedFor, [&](const core::IP& ip) {
    first = ip;
    // Stopping at the first hit leaves the rest of the header unparsed.
    return false;
  });
  return first ? first : PeerIP(r, realIP);
}

}  // namespace lumo::httpext
