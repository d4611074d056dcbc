// Small files read and written whole: configuration and known hosts. Reads are bounded;
// writes never leave half a file: a temporary file with owner-only permission in the same
// folder, flushed to disk, then renamed over the target.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace lumo::pathext {

// WriteFileAtomic creates missing folders (0755) and replaces path with contents; the file
// ends with permission 0600. A symbolic link at path is followed, so the link stays.
[[nodiscard]] core::Status WriteFileAtomic(const std::string& path, std::string_view contents);

// ReadSmallFile returns the contents, nothing when the file does not exist, and an error
// ("read PATH: reason") when it cannot be read or is larger than maxBytes.
[[nodiscard]] core::Result<std::optional<std::string>> ReadSmallFile(const std::string& path, std::size_t maxBytes);

// SystemErrorText is strerror with a lower-case first letter, for "op path: reason" texts.
[[nodiscard]] std::string SystemErrorText(int err);

}  // namespace lumo::pathext
