// Encoding of the records the program sends: one compact JSON object, keys in the order
// written, every key present, strings escaped by stringext's rules (<, > and & as \u003c,
// \u003e and \u0026; invalid UTF-8 as U+FFFD), so encoding cannot fail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lumo::core {

class JsonObjectWriter {
 public:
  JsonObjectWriter() : out_("{") {}

  JsonObjectWriter& Text(std::string_view key, std::string_view value);
  JsonObjectWriter& Int(std::string_view key, std::int64_t value);
  JsonObjectWriter& Uint(std::string_view key, std::uint64_t value);

  [[nodiscard]] std::string Finish();

 private:
  void appendKey(std::string_view key);

  std::string out_;
};

}  // namespace lumo::core
