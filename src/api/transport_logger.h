// TransportLogger adapts the program's logger to the retrying transport. Printf sends a
// message whose format starts with "[ERR]" to the error level with that prefix removed, and
// every other message, "[DEBUG] " prefix included, to the debug level as it is. So at the
// default level only failed attempts show.
#pragma once

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "logging/logger.h"

namespace lumo::api {

class TransportLogger {
 public:
  template <class... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) const {
    const fmt::string_view view = format;
    const std::string_view pattern(view.data(), view.size());
    if (!logging::Enabled(pattern.starts_with("[ERR]") ? logging::Level::Error : logging::Level::Debug)) return;
    print(pattern, fmt::format(format, std::forward<Args>(args)...));
  }

  template <class... Args>
  void Error(fmt::format_string<Args...> format, Args&&... args) const {
    logging::Error(format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Warn(fmt::format_string<Args...> format, Args&&... args) const {
    logging::Warn(format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Info(fmt::format_string<Args...> format, Args&&... args) const {
    logging::Info(format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Debug(fmt::format_string<Args...> format, Args&&... args) const {
    logging::Debug(format, std::forward<Args>(args)...);
  }

 private:
  static void print(std::string_view format, std::string message);
};

}  // namespace lumo::api
