/*
 * Reads and writes big-endian and length-prefixed fields. The reader's fixed-size and string reads
 * come down to Raw, which checks the bounds, moves the position and clears the sticky flag when
 * bytes run short; Mpint and NameList add checks on content. The writer appends to one buffer, its
 * own or the caller's, and returns itself so that calls chain.
 */
#include "ssh/wire.h"

#include <algorithm>

namespace lumo::ssh {

std::uint8_t WireReader::Byte() {
  ByteView b = Raw(1);
  return b.empty() ? 0 : b[0];
}

bool WireReader::Bool() { return Byte() != 0; }

std::uint32_t WireReader::U32() {
  ByteView b = Raw(4);
  return b.size() == 4 ? GetU32(b.data()) : 0;
}

std::uint64_t WireReader::U64() {
  // Read in its own statement because the operands of | have no fixed order of evaluation, and the
  // high half must come first.
  std::uint64_t hi = U32();
  return (hi << 32) | U32();
}

ByteView WireReader::Raw(std::size_t n) {
  // Compares by subtraction because pos_ + n could wrap around; pos_ never exceeds the size, so
  // the difference cannot.
  if (!ok_ || data_.size() - pos_ < n) {
    ok_ = false;
    return {};
  }
  ByteView out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

ByteView WireReader::String() {
  // A failed length read gives 0 with ok_ already false, so Raw(0) still returns an empty view.
  std::uint32_t n = U32();
  return Raw(n);
}

std::string_view WireReader::Text() { return AsText(String()); }

ByteView WireReader::Mpint() {
  ByteView b = String();
  if (b.empty()) return b;
  if (b.size() > kMaxMpintBytes || (b[0] & 0x80) != 0) {  // negative where only positives make sense
    ok_ = false;
    return {};
  }
  // Minimal encoding: a leading zero only to clear the sign bit of the next byte.
  if (b[0] == 0) {
    // 00 80 is returned as 80, while 00 7f and a lone 00 are refused; zero is the empty string,
    // handled above.
    if (b.size() == 1 || (b[1] & 0x80) == 0) {
      ok_ = false;
      return {};
    }
    b = b.subspan(1);
  }
  return b;
}

std::vector<std::string> WireReader::NameList() {
  std::vector<std::string> names;
  ByteView b = String();
  if (!ok_) return names;
  if (b.size() > kMaxNameListBytes) {
    ok_ = false;
    return names;
  }
  std::string_view text = AsText(b);
  if (text.empty()) return names;
  std::size_t start = 0;
  // A final comma makes one more, empty name: "a," puts start at 2, the end of the text, and the
  // list is refused.
  while (true) {
    std::size_t comma = text.find(',', start);
    std::string_view name = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    bool printable = std::all_of(name.begin(), name.end(), [](char c) { return c > 0x20 && c < 0x7f; });
    if (name.empty() || !printable || names.size() == kMaxNameListEntries) {
      ok_ = false;
      names.clear();
      return names;
    }
    names.emplace_back(name);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return names;
}

ByteView WireReader::Rest() {
  if (!ok_) return {};
  ByteView out = data_.subspan(pos_);
  pos_ = data_.size();
  return out;
}

WireWriter& WireWriter::Byte(std::uint8_t v) {
  Out().push_back(v);
  return *this;
}

WireWriter& WireWriter::U32(std::uint32_t v) {
  std::uint8_t b[4];
  PutU32(b, v);
  Out().insert(Out().end(), b, b + 4);
  return *this;
}

WireWriter& WireWriter::String(ByteView v) {
  U32(static_cast<std::uint32_t>(v.size()));
  return Raw(v);
}

WireWriter& WireWriter::String(std::string_view v) { return String(AsBytes(v)); }

WireWriter& WireWriter::Mpint(ByteView v) {
  while (!v.empty() && v[0] == 0) v = v.subspan(1);
  // 80 is written as length 2 and 00 80, 7f as length 1 and 7f; zero becomes length 0 with no
  // bytes.
  bool pad = !v.empty() && (v[0] & 0x80) != 0;
  U32(static_cast<std::uint32_t>(v.size() + (pad ? 1 : 0)));
  if (pad) Byte(0);
  return Raw(v);
}

WireWriter& WireWriter::NameList(const std::vector<std::string>& names) { return String(JoinNames(names)); }

WireWriter& WireWriter::Raw(ByteView v) {
  Out().insert(Out().end(), v.begin(), v.end());
  return *this;
}

WireWriter& WireWriter::Raw(std::string_view v) { return Raw(AsBytes(v)); }

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ',';
    out += n;
  }
  return out;
}

std::string SanitizeText(std::string_view text, std::size_t maxBytes) {
  std::string out;
  out.reserve(std::min(text.size(), maxBytes));
  for (char c : text.substr(0, maxBytes)) {
    auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass unchanged, though the cut may split a UTF-8 character; the result
    // can be maxBytes plus 3 long.
    out += (u < 0x20 && c != '\t') || u == 0x7f ? '?' : c;
  }
  if (text.size() > maxBytes) out += "...";
  return out;
}

}  // namespace lumo::ssh
