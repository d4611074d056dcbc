/*
 * The level follows the format, not the finished message, so text from the arguments cannot change
 * it.
 */
#include "api/transport_logger.h"

namespace lumo::api {

void TransportLogger::print(std::string_view format, std::string message) {
  if (!format.starts_with("[ERR]")) {
    logging::Write(logging::Level::Debug, message);
    return;
  }
  if (message.starts_with("[ERR] ")) message.erase(0, 6);
  logging::Write(logging::Level::Error, message);
}

}  // namespace lumo::api
