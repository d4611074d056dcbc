/*
 * Maps each enumeration value to its text.
 */
#include "core/enums.h"

namespace lumo::core {

std::string_view ToString(Location location) {
  switch (location) {
    case Location::Unknown: return "unknown";
    case Location::Ru: return "ru";
  }
  // Reached by a number cast to the enumeration without a matching case. Leaving out a default
  // label lets compilers warn when a new enumerator is not handled.
  return "";
}

std::string_view ToString(DomainType type) {
  switch (type) {
    case DomainType::Dynamic: return "dynamic";
    case DomainType::Static: return "static";
  }
  return "";
}

std::string_view ToString(BannerPosition position) {
  switch (position) {
    case BannerPosition::None: return "none";
    case BannerPosition::CliTop: return "cli_top";
    case BannerPosition::WebTop: return "web_top";
  }
  return "";
}

}  // namespace lumo::core
