// The files the inspector serves on every path that is not an API route: its pages, and
// under "vendor/" the browser libraries and fonts they load (built into the program from
// npm packages, so the pages draw without internet access).
#pragma once

#include <memory>
#include <string>

#include "front/file_system.h"

namespace lumo::inspector {

inline constexpr std::string_view kVendorDir = "vendor";

// UIFileSystem serves pages from the built-in set, or with a non-empty pagesDir from that
// folder on disk at each request; vendor files always come from the built-in set.
[[nodiscard]] std::unique_ptr<front::FileSystem> UIFileSystem(const std::string& pagesDir);

}  // namespace lumo::inspector
