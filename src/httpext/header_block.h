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
#include <cstring>
#include <memory>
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

  class Draft;
  // Placed tells where a draft wrote a block among its bytes.
  struct Placed {
    std::size_t offset = 0;
    std::size_t bytes = 0;
    std::uint32_t fields = 0;
    std::uint32_t values = 0;
  };
  // Over gives the block a draft placed, over the draft's bytes copied to copy, which must stay
  // while the block is read.
  [[nodiscard]] static HeaderBlock Over(const char* copy, const Placed& placed);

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

// A Draft writes blocks in room of its own, in one pass over each map, before their bytes are
// copied where they stay: an entry's one allocation, whose size is known once the draft is done.
// Room beyond kKeptBytes is given back by Clear.
class HeaderBlock::Draft {
 public:
  static constexpr std::size_t kKeptBytes = 64 * 1024;

  // Add writes header's block after the blocks added since Clear.
  Placed Add(const HeaderMap& header);
  [[nodiscard]] std::string_view Bytes() const { return {data_.get(), used_}; }
  void Clear();

 private:
  // Grow makes room for n more bytes.
  void Grow(std::size_t n);

  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
};

// CopyEnds copies n bytes, from sizeof(Word) to twice that, as two words that may overlap.
template <class Word>
void CopyEnds(char* p, const char* s, std::size_t n) {
  Word first, last;
  std::memcpy(&first, s, sizeof first);
  std::memcpy(&last, s + n - sizeof last, sizeof last);
  std::memcpy(p, &first, sizeof first);
  std::memcpy(p + n - sizeof last, &last, sizeof last);
}

// CopyText is memcpy done in place for the short texts of most fields and entries, which spares
// a call into the library for each.
inline void CopyText(char* p, const char* s, std::size_t n) {
  if (n > 16) {
    std::memcpy(p, s, n);
  } else if (n >= 8) {
    CopyEnds<std::uint64_t>(p, s, n);
  } else if (n >= 4) {
    CopyEnds<std::uint32_t>(p, s, n);
  } else if (n >= 2) {
    CopyEnds<std::uint16_t>(p, s, n);
  } else if (n == 1) {
    *p = *s;
  }
}

}  // namespace lumo::httpext
