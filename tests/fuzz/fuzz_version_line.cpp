// The server identification exchange, fed in two pieces split where the first byte says.
#include <cstddef>
#include <cstdint>

#include "ssh/version.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t split = data[0] % size;
  lumo::ssh::ByteView input(data + 1, size - 1);
  lumo::ssh::VersionLineReader reader;
  std::size_t used = 0;
  auto first = reader.Feed(input.first(std::min(split, input.size())), used);
  if (first && !*first) {
    auto rest = input.subspan(std::min(split, input.size()));
    auto second = reader.Feed(rest, used);
    if (second && *second && used > rest.size()) __builtin_trap();
  }
  return 0;
}
