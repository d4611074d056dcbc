/*
 * Builds the directories from environment variables, skipping empty ones; home stays empty when
 * neither of its variables is set, and callers must allow for that.
 */
#include "envutil/envutil.h"
#include "pathext/user_dirs.h"

namespace lumo::pathext {

ConfigDirs UserConfigDirs() {
  ConfigDirs dirs;
  const auto home = envutil::Lookup("XDG_CONFIG_HOME");
  dirs.home = home && !home->empty() ? *home : envutil::StringOrDef("LOCALAPPDATA", "");
  for (const char* name : {"PROGRAMDATA", "APPDATA"}) {
    if (auto dir = envutil::Lookup(name); dir && !dir->empty()) dirs.search.push_back(*dir);
  }
  return dirs;
}

}  // namespace lumo::pathext
