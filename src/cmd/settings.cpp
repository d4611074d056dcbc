/*
 * Holds the shared Settings object and fills its addresses and default port from the environment.
 */
#include "cmd/settings.h"

#include "envutil/envutil.h"

namespace lumo::cmd {

Settings& ProcessSettings() {
  // Constructed on the first call.
  static Settings settings;
  return settings;
}

void LoadEnvironmentSettings(Settings& settings) {
  settings.myAddr = envutil::StringOrDef("LUMO_MY_ADDR", kDefaultMyAddr);
  settings.apiAddr = envutil::StringOrDef("LUMO_ADDR", kDefaultApiAddr);
  settings.defaultPort = envutil::StringOrDef("LUMO_PORT", "");
}

}  // namespace lumo::cmd
