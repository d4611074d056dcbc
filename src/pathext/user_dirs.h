// The user's configuration directories by the XDG Base Directory rules, behind one small
// interface per platform.
#pragma once

#include <string>
#include <vector>

namespace lumo::pathext {

struct ConfigDirs {
  std::string home;                 // the configuration home
  std::vector<std::string> search;  // the configuration search list, in order, without duplicates
};

// UserConfigDirs reads the environment each time it is called.
[[nodiscard]] ConfigDirs UserConfigDirs();

}  // namespace lumo::pathext
