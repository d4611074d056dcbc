// SourceIPs finds the visitor behind the tunnel: the addresses listed in X-Forwarded-For,
// else X-Real-Ip, else the connection's own remote address, in order of preference.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ip.h"
#include "httpext/request.h"

namespace lumo::httpext {

[[nodiscard]] std::vector<core::IP> SourceIPs(const Request& r);
// FirstSourceIP is the first of SourceIPs, found without listing the others. A caller that
// has looked up the request's X-Forwarded-For and X-Real-Ip already passes their values.
[[nodiscard]] std::optional<core::IP> FirstSourceIP(const Request& r);
[[nodiscard]] std::optional<core::IP> FirstSourceIP(const Request& r, std::string_view forwardedFor,
                                                    std::string_view realIP);

// AddressIP is the IP of a remote address, "host:port" or bare; nothing for a host name.
[[nodiscard]] std::optional<core::IP> AddressIP(std::string_view address);

// SplitHostPort splits "host:port" or "[host]:port" into views of hostport; nothing when the
// text is neither.
[[nodiscard]] std::optional<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view hostport);

}  // namespace lumo::httpext
