// Whole-file replacement that never leaves half a file: a temporary file with owner-only
// permission in the same folder, flushed to disk, then renamed over the target.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace lumo::pathext {

// WriteFileAtomic creates missing folders (0755) and replaces path with contents; the file
// ends with permission 0600. A symbolic link at path is followed, so the link stays.
[[nodiscard]] core::Status WriteFileAtomic(const std::string& path, std::string_view contents);

// SystemErrorText is strerror with a lower-case first letter, for "op path: reason" texts.
[[nodiscard]] std::string SystemErrorText(int err);

}  // namespace lumo::pathext
