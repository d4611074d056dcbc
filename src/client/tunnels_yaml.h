// Decoding of the "tunnels" map from its YAML node. Private to the client namespace, so that
// yaml-cpp stays out of the public headers.
#pragma once

#include <vector>

#include <yaml-cpp/yaml.h>

#include "client/tunnel_entries.h"

namespace lumo::client {

// DecodeTunnels reads the node under "tunnels" (absent or null: no tunnels). Every mistake is
// added to mistakes. A tunnel with a name and a mapping is added to entries even with
// mistakes in its keys, so that its other values can still be checked.
void DecodeTunnels(const YAML::Node& node, std::vector<TunnelEntry>& entries, std::vector<TunnelMistake>& mistakes);

}  // namespace lumo::client
