// The header fields that end at each hop: those RFC 9110 names, and those a message's own
// Connection field names.
#pragma once

#include <string_view>

#include "httpext/header_map.h"

namespace lumo::httpext {

// IsHopByHopName is true for the fields that always end at a hop (Connection, Upgrade, Te...).
[[nodiscard]] bool IsHopByHopName(std::string_view name);

// RemoveHopByHop drops the hop-by-hop fields and those the Connection field names.
void RemoveHopByHop(HeaderMap& h);

// RemoveConnectionNamed drops only the fields the Connection field names, leaving the
// always-hop-by-hop ones (an asked-for Upgrade, Te) for whoever forwards the message.
void RemoveConnectionNamed(HeaderMap& h);

}  // namespace lumo::httpext
