/*
 * Applies the chosen log format, colours and level to the logger.
 */
#include "cmd/logger_setup.h"

#include "logging/logger.h"

namespace lumo::cmd {

void SetupLogger(const Settings& settings) {
  if (settings.logFormat == "json") {
    logging::SetLayout(logging::Layout::Json);
  } else {
    // The colour setting matters only for text output.
    logging::SetLayout(settings.noColors ? logging::Layout::PlainText : logging::Layout::ColorText);
  }
  // An empty level leaves the logger's current one.
  if (settings.logLevel.empty()) return;
  const auto level = logging::ParseLevel(settings.logLevel);
  if (!level) logging::Fatal("Failed to parse level: {}", level.error().Text());
  logging::SetLevel(*level);
}

}  // namespace lumo::cmd
