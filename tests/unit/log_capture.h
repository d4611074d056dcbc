// LogCapture collects the logger's records for the life of the object: as the lines the
// chosen layout wrote, and, in the JSON layout, as (level, message) pairs. Records may come
// from any thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "logging/logger.h"

namespace lumo::testing {

struct LogRecord {
  std::string level;
  std::string msg;
  friend bool operator==(const LogRecord&, const LogRecord&) = default;
};

inline void PrintTo(const LogRecord& record, std::ostream* os) { *os << record.level << ": " << record.msg; }

class LogCapture {
 public:
  explicit LogCapture(logging::Level level = logging::Level::Debug, logging::Layout layout = logging::Layout::Json)
      : previous_(logging::GetLevel()) {
    logging::SetLayout(layout);
    logging::SetLevel(level);
    logging::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    logging::SetSink({});
    logging::SetLevel(previous_);
    logging::SetLayout(logging::Layout::ColorText);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  [[nodiscard]] std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Records reads the lines of the JSON layout.
  [[nodiscard]] std::vector<LogRecord> Records() const {
    std::vector<LogRecord> records;
    for (const auto& line : Lines()) {
      const auto json = nlohmann::json::parse(line);
      records.push_back({json.at("level").get<std::string>(), json.at("msg").get<std::string>()});
    }
    return records;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  logging::Level previous_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// PlainLog: records at info level in the plain text layout, as the program writes them by default.
struct PlainLog : LogCapture {
  PlainLog() : LogCapture(logging::Level::Info, logging::Layout::PlainText) {}
};

}  // namespace lumo::testing
