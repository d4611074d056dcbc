// The changes a replay may carry, read from the JSON object that POST
// /v1/history/{id}/replay receives: {"method":"PUT","path":"/a b","query":"x=1",
// "headers":{"Name":["v1","v2"]},"body":"text"}. Every key is optional; an absent key keeps
// what was recorded, "headers" replaces the recorded headers as a whole. The object comes
// from a browser page, so it is read under bounds and any other key, type or shape is an
// error that names it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "httpext/header_map.h"

namespace lumo::inspector {

// Bounds. A body no larger than the history keeps; fields as large as a server takes.
inline constexpr std::size_t kMaxReplayJSONBytes = std::size_t{8} << 20;  // a 1 MiB body escaped
inline constexpr std::size_t kMaxReplayBodyBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxReplayMethodBytes = 32;
inline constexpr std::size_t kMaxReplayPathBytes = 8 * 1024;
inline constexpr std::size_t kMaxReplayQueryBytes = 8 * 1024;
inline constexpr std::size_t kMaxReplayHeaderFields = 100;
inline constexpr std::size_t kMaxReplayHeaderBytes = 64 * 1024;  // names and values together

struct ReplayChanges {
  std::optional<std::string> method;
  std::optional<std::string> path;   // decoded, as the entry holds it
  std::optional<std::string> query;  // raw, without "?"
  std::optional<httpext::HeaderMap> headers;
  std::optional<std::string> body;
};

// ParseReplayChanges reads the object; an empty text means no changes.
[[nodiscard]] core::Result<ReplayChanges> ParseReplayChanges(std::string_view json);

}  // namespace lumo::inspector
