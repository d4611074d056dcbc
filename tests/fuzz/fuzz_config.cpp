// Input: the text of a configuration file. Whatever reads must save and read back the same:
// credentials, tunnels, their mistakes and every other key.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "client/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto config = lumo::client::ParseConfig(text);
  if (!config) return 0;
  const auto again = lumo::client::ParseConfig(lumo::client::EncodeConfig(*config));
  if (!again || *again != *config) std::abort();
  return 0;
}
