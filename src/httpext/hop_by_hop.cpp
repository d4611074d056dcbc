/*
 * Decides which header fields stop at this hop and deletes them from a map. Both removals first
 * collect the names listed in Connection, then run one deletion pass that tests each field against
 * the fixed names and that list.
 */
#include "httpext/hop_by_hop.h"

#include <algorithm>
#include <string>

#include <boost/container/small_vector.hpp>

namespace lumo::httpext {
namespace {

// Names a Connection field lists; a few short ones, kept without allocations.
using TokenList = boost::container::small_vector<std::string, 4>;

TokenList ConnectionTokens(const HeaderMap& h) {
  TokenList named;
  const auto* connection = h.Values("Connection");
  if (connection == nullptr) return named;
  for (const auto& value : *connection) {
    ForEachListElement(value, [&](std::string_view token) {
      // Stored as a string of its own, because the deletion pass may remove the Connection value
      // the token points into.
      named.emplace_back(token);
      return true;
    });
  }
  return named;
}

bool Named(std::string_view name, const TokenList& named) {
  return std::any_of(named.begin(), named.end(), [&](std::string_view other) { return EqualFold(name, other); });
}

}  // namespace

// Asked for every field both ways, so the length picks the candidates before any comparison.
bool IsHopByHopName(std::string_view name) {
  // A new name has to go under the case of its exact length, or it will not match. "Upgrade" has 7
  // letters and meets two comparisons; "Content-Type" has 12 and meets none.
  switch (name.size()) {
    case 2: return EqualFold(name, "Te");
    case 7: return EqualFold(name, "Trailer") || EqualFold(name, "Upgrade");
    case 10: return EqualFold(name, "Connection") || EqualFold(name, "Keep-Alive");
    case 16: return EqualFold(name, "Proxy-Connection");
    case 17: return EqualFold(name, "Transfer-Encoding");
    case 18: return EqualFold(name, "Proxy-Authenticate");
    case 19: return EqualFold(name, "Proxy-Authorization");
    default: return false;
  }
}

void RemoveHopByHop(HeaderMap& h) {
  const TokenList named = ConnectionTokens(h);
  h.DelIf([&](std::string_view name) { return IsHopByHopName(name) || Named(name, named); });
}

void RemoveConnectionNamed(HeaderMap& h) {
  const TokenList named = ConnectionTokens(h);
  if (named.empty()) return;
  // With "Connection: Upgrade, X-Foo", X-Foo goes while Upgrade and Connection itself stay.
  h.DelIf([&](std::string_view name) { return !IsHopByHopName(name) && Named(name, named); });
}

}  // namespace lumo::httpext
