/*
 * Hands each libFuzzer input, its bytes viewed as text, to DecodeApiAnswer unchanged.
 */
#include <cstddef>
#include <cstdint>

#include "api_json_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  lumo::fuzz::DecodeApiAnswer(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
