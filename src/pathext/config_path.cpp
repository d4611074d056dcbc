/*
 * Walks the candidate directories in order, home first and then the search list, and settles on
 * the first one whose folder can be used. Only the folder is made; the file named in the result
 * may not exist yet.
 */
#include "pathext/config_path.h"

#include <filesystem>

#include <fmt/format.h>

namespace lumo::pathext {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAppFolder = "lumo";
constexpr const char* kConfigFile = "lumo.yml";

// Climbs to the nearest existing directory and makes the missing levels on the way back, so
// existing ones keep their mode. The root is its own parent, which ends the climb.
bool MakeOwnerOnlyDirs(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  if (!dir.has_parent_path() || dir.parent_path() == dir) return false;
  if (!MakeOwnerOnlyDirs(dir.parent_path())) return false;
  fs::create_directory(dir, ec);
  if (ec) return fs::is_directory(dir);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  return true;
}

}  // namespace

core::Result<std::string> ResolveConfigPath(const ConfigDirs& dirs) {
  std::vector<std::string> tried;
  std::vector<std::string> candidates{dirs.home};
  candidates.insert(candidates.end(), dirs.search.begin(), dirs.search.end());
  for (const auto& base : candidates) {
    // An unset directory would otherwise yield a path relative to the working directory.
    if (base.empty()) continue;
    const fs::path folder = fs::path(base) / kAppFolder;
    if (MakeOwnerOnlyDirs(folder)) return (folder / kConfigFile).string();
    tried.push_back(folder.string());
  }
  return core::Fail(fmt::format("could not create any of the following paths: {}", fmt::join(tried, ", ")));
}

core::Result<std::string> GetCliConfigPath() { return ResolveConfigPath(UserConfigDirs()); }

}  // namespace lumo::pathext
