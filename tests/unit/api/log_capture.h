// LogCapture collects the logger's records (level and message) for the life of the object.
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

// GoogleTest finds this by argument-dependent lookup, so a failed match prints "debug: text"
// instead of raw bytes.
inline void PrintTo(const LogRecord& record, std::ostream* os) { *os << record.level << ": " << record.msg; }

class LogCapture {
 public:
  explicit LogCapture(logging::Level level = logging::Level::Debug) : previous_(logging::GetLevel()) {
    // The sink parses each record as JSON, so the layout has to be set before the sink is
    // installed.
    logging::SetLayout(logging::Layout::Json);
    logging::SetLevel(level);
    logging::SetSink([this](std::string_view record) {
      const auto json = nlohmann::json::parse(record);
      std::lock_guard lock(mu_);
      records_.push_back({json.at("level").get<std::string>(), json.at("msg").get<std::string>()});
    });
  }
  ~LogCapture() {
    // The sink captures this, so it is removed before the members it writes to are destroyed.
    logging::SetSink({});
    logging::SetLevel(previous_);
    logging::SetLayout(logging::Layout::ColorText);
  }

  [[nodiscard]] std::vector<LogRecord> Records() const {
    // Returns a copy made under the lock, so a test can walk it while other threads still log.
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  logging::Level previous_;
  mutable std::mutex mu_;
  std::vector<LogRecord> records_;
};

}  // namespace lumo::testing
