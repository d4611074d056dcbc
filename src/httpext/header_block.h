// HeaderBlock is a header map frozen into one allocation: the form in which the request
// history keeps the heads it records. Ten thousand entries each holding two maps (a field
// list and the blocks of an arena) cost four allocations an entry and the cache misses of
// freeing them when the bound drops the entry; a block costs one. It is turned back into
// fields only when someone reads the entry (its JSON, a replay).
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
  explicit HeaderBlock(const HeaderMap& header);
  HeaderBlock& operator=(const HeaderMap& header) { return *this = HeaderBlock(header); }

  // Add is HeaderMap::Add (a name already present gains a value), for entries built by hand;
  // it rebuilds the block.
  void Add(std::string_view name, std::string_view value);

  // Get, Values and Has are HeaderMap's, with Values giving a copy of the list.
  [[nodiscard]] std::string_view Get(std::string_view name) const;
  [[nodiscard]] std::optional<HeaderValues> Values(std::string_view name) const;
  [[nodiscard]] bool Has(std::string_view name) const { return Values(name).has_value(); }

  // Fields gives the fields in order; the views stay valid while the block is unchanged.
  [[nodiscard]] std::vector<Field> Fields() const;
  [[nodiscard]] HeaderMap ToMap() const;

  [[nodiscard]] bool Empty() const { return fields_ == 0; }
  [[nodiscard]] std::size_t FieldCount() const { return fields_; }
  [[nodiscard]] std::size_t ValueCount() const { return values_; }
  // TextBytes is the bytes of every name and value.
  [[nodiscard]] std::size_t TextBytes() const { return text_; }

 private:
  class Cursor;

  // Each field is its name's length and bytes, its count of values, then each value's length
  // and bytes; lengths and counts are 32-bit, in the machine's order.
  std::string data_;
  std::uint32_t fields_ = 0;
  std::uint32_t values_ = 0;
  std::size_t text_ = 0;
};

}  // namespace lumo::httpext
