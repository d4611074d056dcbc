// HeaderBlock is a header map frozen into bytes someone else holds: the form in which the
// request history keeps the heads it records, inside the one allocation of their entry. Ten
// thousand entries each holding two maps (a field list and the blocks of an arena) would cost
// four allocations an entry and the cache misses of freeing them when the bound drops the
// entry. It is turned back into fields only when someone reads the entry (its JSON, a replay).
//
// Fields keep their names, values and order exactly as the map had them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "httpext/header_map.h"

namespace lumo::httpext {

class HeaderBlock {
 public:
  struct Field {
    std::string_view name;
    HeaderValues values;
  };

  HeaderBlock() = default;

  // EncodedSize is the bytes Encode writes for header.
  [[nodiscard]] static std::size_t EncodedSize(const HeaderMap& header);
  // Encode writes header's EncodedSize bytes at out and gives the block over them; the bytes
  // must stay while the block is read.
  [[nodiscard]] static HeaderBlock Encode(const HeaderMap& header, char* out);

  // Get, Values and Has are HeaderMap's, with Values giving a copy of the list.
  [[nodiscard]] std::string_view Get(std::string_view name) const;
  [[nodiscard]] std::optional<HeaderValues> Values(std::string_view name) const;
  [[nodiscard]] bool Has(std::string_view name) const { return Values(name).has_value(); }

  // Fields gives the fields in order; the views point into the block's bytes.
  [[nodiscard]] std::vector<Field> Fields() const;
  [[nodiscard]] HeaderMap ToMap() const;

  [[nodiscard]] bool Empty() const { return fields_ == 0; }
  [[nodiscard]] std::size_t FieldCount() const { return fields_; }
  [[nodiscard]] std::size_t ValueCount() const { return values_; }
  // Bytes is the size of the encoded block; TextBytes that of every name and value.
  [[nodiscard]] std::size_t Bytes() const { return data_.size(); }
  [[nodiscard]] std::size_t TextBytes() const { return data_.size() - kNumber * (2 * fields_ + values_); }

 private:
  class Cursor;
  static constexpr std::size_t kNumber = sizeof(std::uint32_t);

  // Each field is its name's length and bytes, its count of values, then each value's length
  // and bytes; lengths and counts are 32-bit, in the machine's order.
  std::string_view data_;
  std::uint32_t fields_ = 0;
  std::uint32_t values_ = 0;
};

}  // namespace lumo::httpext
