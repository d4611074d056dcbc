/*
 * Writes header maps as flat, length-prefixed bytes and reads them back. A Draft appends one block
 * per map to a growing buffer and returns its place; once the caller has copied the buffer, Over
 * turns that place into a readable block. Reading goes through a Cursor that only moves forward,
 * so its calls must follow the order in which Add writes.
 */
#include "httpext/header_block.h"

#include <algorithm>
#include <cstring>

namespace lumo::httpext {

class HeaderBlock::Cursor {
 public:
  explicit Cursor(std::string_view data) : data_(data) {}

  [[nodiscard]] bool Done() const { return pos_ == data_.size(); }

  std::uint32_t Number() {
    std::uint32_t n = 0;
    // Texts of any length come before a number, so it may be unaligned; memcpy reads it wherever
    // it lies.
    std::memcpy(&n, data_.data() + pos_, sizeof n);
    pos_ += sizeof n;
    return n;
  }

  std::string_view Text() {
    const std::uint32_t n = Number();
    const std::string_view text = data_.substr(pos_, n);
    pos_ += n;
    return text;
  }

  // Number moves pos_ itself. The right side of += is evaluated first, so the length is added to
  // the position just after the number.
  void Skip() { pos_ += Number(); }

  // Next reads one field.
  void Next(Field& field) {
    field.name = Text();
    field.values.clear();
    for (std::uint32_t count = Number(); count > 0; --count) field.values.push_back(Text());
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

namespace {

char* PutNumber(char* p, std::size_t n) {
  const auto v = static_cast<std::uint32_t>(n);
  std::memcpy(p, &v, sizeof v);
  return p + sizeof v;
}

char* PutText(char* p, std::string_view text) {
  p = PutNumber(p, text.size());
  CopyText(p, text.data(), text.size());
  return p + text.size();
}

}  // namespace

HeaderBlock HeaderBlock::Over(const char* copy, const Placed& placed) {
  HeaderBlock block;
  // The offset counts from the draft's first byte, so copy must point to the copy of the whole
  // draft, not of this block.
  block.data_ = std::string_view(copy + placed.offset, placed.bytes);
  block.fields_ = placed.fields;
  block.values_ = placed.values;
  return block;
}

// A field "Host" with the one value "a.b" takes 8 + 4 bytes for its name and two numbers, then 4 +
// 3 for the value: 19 in all.
HeaderBlock::Placed HeaderBlock::Draft::Add(const HeaderMap& header) {
  // Where the writing is and where the room ends are kept in locals: the bytes written could
  // alias the draft's own members, which would then be read again after every store.
  char* p = data_.get() + used_;
  char* end = data_.get() + capacity_;
  const auto room = [&](std::size_t n) {
    if (static_cast<std::size_t>(end - p) >= n) return;
    // Grow moves only the first used_ bytes, so used_ must catch up with p before the call; p and
    // end are stale after it.
    used_ = static_cast<std::size_t>(p - data_.get());
    Grow(n);
    p = data_.get() + used_;
    end = data_.get() + capacity_;
  };
  Placed placed{.offset = used_};
  std::uint32_t values = 0;
  for (const auto& field : header.Fields()) {
    room(2 * kNumber + field.name.size());
    p = PutText(p, field.name);
    p = PutNumber(p, field.values.size());
    for (const auto& value : field.values) {
      room(kNumber + value.size());
      p = PutText(p, value);
    }
    values += static_cast<std::uint32_t>(field.values.size());
  }
  used_ = static_cast<std::size_t>(p - data_.get());
  placed.bytes = used_ - placed.offset;
  placed.fields = static_cast<std::uint32_t>(header.Fields().size());
  placed.values = values;
  return placed;
}

void HeaderBlock::Draft::Grow(std::size_t n) {
  // Doubling keeps repeated growth cheap, while used_ + n covers a single text larger than that:
  // with 4096 bytes, 4000 of them used, and n = 5000, the result is 9000.
  const std::size_t capacity = std::max({2 * capacity_, used_ + n, std::size_t{4096}});
  auto data = std::make_unique_for_overwrite<char[]>(capacity);
  if (used_ > 0) std::memcpy(data.get(), data_.get(), used_);
  data_ = std::move(data);
  capacity_ = capacity;
}

void HeaderBlock::Draft::Clear() {
  used_ = 0;
  if (capacity_ > kKeptBytes) {
    data_.reset();
    // Must drop to 0 along with the buffer, or the next Add would see room where there is none.
    capacity_ = 0;
  }
}

std::optional<HeaderValues> HeaderBlock::Values(std::string_view name) const {
  std::optional<HeaderValues> found;
  Cursor cursor(data_);
  while (!found && !cursor.Done()) {
    // The name is read even when it does not match, and the values below are then skipped, to
    // leave the cursor at the next field's name.
    const bool match = EqualFold(cursor.Text(), name);
    if (match) found.emplace();
    for (std::uint32_t count = cursor.Number(); count > 0; --count) {
      if (match) {
        found->push_back(cursor.Text());
      } else {
        cursor.Skip();
      }
    }
  }
  return found;
}

std::string_view HeaderBlock::Get(std::string_view name) const {
  const auto values = Values(name);
  // The views point into the block, not into the copy of the list.
  return values && !values->empty() ? values->front() : std::string_view();
}

std::vector<HeaderBlock::Field> HeaderBlock::Fields() const {
  std::vector<Field> fields(fields_);
  Cursor cursor(data_);
  for (auto& field : fields) cursor.Next(field);
  return fields;
}

HeaderMap HeaderBlock::ToMap() const {
  HeaderMap header;
  for (const auto& field : Fields()) {
    // Add copies the bytes into the map, so the map may outlive the block.
    for (const auto& value : field.values) header.Add(field.name, value);
  }
  return header;
}

}  // namespace lumo::httpext
