// A read-only set of files compiled into the program (see cmake/LumoEmbed.cmake).
#pragma once

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>

namespace lumo::embed {

struct File {
  std::string_view name;  // relative path with forward slashes: "css/app.css"
  std::string_view data;
};

class FS {
 public:
  explicit constexpr FS(std::span<const File> files) : files_(files) {}

  [[nodiscard]] std::optional<std::string_view> Read(std::string_view name) const {
    auto it = std::ranges::find(files_, name, &File::name);
    if (it == files_.end()) return std::nullopt;
    return it->data;
  }
  [[nodiscard]] std::span<const File> Files() const { return files_; }

 private:
  std::span<const File> files_;
};

}  // namespace lumo::embed
