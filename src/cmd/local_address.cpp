#include "cmd/local_address.h"

#include <fmt/format.h>

namespace lumo::cmd {
namespace {

// SplitHostPort accepts "host:port" and "[v6]:port"; a bare port or a bare IPv6 literal is
// not a host and port.
bool SplitHostPort(const std::string& text, std::string& host, std::string& port) {
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // For "[::1]:80" close is 4, the host is the 3 characters from 1 and the port starts at 6;
    // "[::1]" alone fails here.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    return port.find(':') == std::string::npos;
  }
  const auto colon = text.find(':');
  if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) return false;
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  return true;
}

// An empty port passes, as the loop finds nothing to reject.
bool ValidPort(const std::string& port) {
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ValidHost(const std::string& host) {
  for (const char c : host) {
    if (c <= ' ' || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\' || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

core::Result<LocalURL> ParseLocalURL(const std::string& argument) {
  std::string host, port;
  if (!SplitHostPort(argument, host, port)) {
    host = "127.0.0.1";
    port = argument;
  }
  // Only the bracketed form can yield a host with a colon, so the brackets are put back: "::1" and
  // "80" give "[::1]:80".
  const bool v6 = host.find(':') != std::string::npos;
  const std::string hostPort = v6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  const std::string text = "http://" + hostPort;
  if (!ValidPort(port)) return core::Fail(fmt::format("parse \"{}\": invalid port \":{}\" after host", text, port));
  if (!ValidHost(host)) return core::Fail(fmt::format("parse \"{}\": invalid character in host name", text));
  return LocalURL{text, hostPort};
}

}  // namespace lumo::cmd
