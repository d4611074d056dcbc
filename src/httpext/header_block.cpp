#include "httpext/header_block.h"

#include <cstring>

namespace lumo::httpext {

class HeaderBlock::Cursor {
 public:
  explicit Cursor(std::string_view data) : data_(data) {}

  [[nodiscard]] bool Done() const { return pos_ == data_.size(); }

  std::uint32_t Number() {
    std::uint32_t n = 0;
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

// CopyText is memcpy done in place for the short names and values of most fields, which
// spares a call into the library for each of a head's texts.
void CopyText(char* p, const char* s, std::size_t n) {
  if (n > 16) {
    std::memcpy(p, s, n);
  } else if (n >= 8) {
    std::uint64_t first, last;
    std::memcpy(&first, s, 8);
    std::memcpy(&last, s + n - 8, 8);
    std::memcpy(p, &first, 8);
    std::memcpy(p + n - 8, &last, 8);
  } else if (n >= 4) {
    std::uint32_t first, last;
    std::memcpy(&first, s, 4);
    std::memcpy(&last, s + n - 4, 4);
    std::memcpy(p, &first, 4);
    std::memcpy(p + n - 4, &last, 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) p[i] = s[i];
  }
}

char* PutText(char* p, std::string_view text) {
  p = PutNumber(p, text.size());
  CopyText(p, text.data(), text.size());
  return p + text.size();
}

}  // namespace

std::size_t HeaderBlock::EncodedSize(const HeaderMap& header) {
  std::size_t size = 0;
  for (const auto& field : header.Fields()) {
    size += 2 * kNumber + field.name.size();
    for (const auto& value : field.values) size += kNumber + value.size();
  }
  return size;
}

HeaderBlock HeaderBlock::Encode(const HeaderMap& header, char* out) {
  HeaderBlock block;
  char* p = out;
  for (const auto& field : header.Fields()) {
    p = PutText(p, field.name);
    p = PutNumber(p, field.values.size());
    for (const auto& value : field.values) p = PutText(p, value);
    block.values_ += static_cast<std::uint32_t>(field.values.size());
  }
  block.fields_ = static_cast<std::uint32_t>(header.Fields().size());
  block.data_ = std::string_view(out, static_cast<std::size_t>(p - out));
  return block;
}

std::optional<HeaderValues> HeaderBlock::Values(std::string_view name) const {
  std::optional<HeaderValues> found;
  Cursor cursor(data_);
  while (!found && !cursor.Done()) {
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
    for (const auto& value : field.values) header.Add(field.name, value);
  }
  return header;
}

}  // namespace lumo::httpext
