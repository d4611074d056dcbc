/*
 * Works out the configuration directories from the environment, with the password database and
 * then the root folder standing in for a missing HOME. Relative paths are ignored in both XDG
 * variables, so they count as unset.
 */
#include <pwd.h>
#include <unistd.h>

#include <algorithm>

#include "envutil/envutil.h"
#include "pathext/user_dirs.h"

namespace lumo::pathext {
namespace {

bool IsAbsolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

std::string HomeDir() {
  if (auto home = envutil::Lookup("HOME"); home && !home->empty()) return *home;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return "/";
}

}  // namespace

ConfigDirs UserConfigDirs() {
  ConfigDirs dirs;
  const auto home = envutil::Lookup("XDG_CONFIG_HOME");
  dirs.home = home && IsAbsolute(*home) ? *home : HomeDir() + "/.config";

  if (const auto list = envutil::Lookup("XDG_CONFIG_DIRS")) {
    std::string_view rest = *list;
    // "/a:b:/a:/c" gives /a and /c: b is relative and the second /a a duplicate. The last piece
    // has no colon and ends the loop.
    while (true) {
      const auto colon = rest.find(':');
      std::string dir(rest.substr(0, colon));
      if (IsAbsolute(dir) && std::ranges::find(dirs.search, dir) == dirs.search.end()) dirs.search.push_back(dir);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (dirs.search.empty()) dirs.search.emplace_back("/etc/xdg");
  return dirs;
}

}  // namespace lumo::pathext
