#include "httpext/header_map.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <utility>

namespace lumo::httpext {
namespace {

constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool IsTokenChar(char c) { return kTokenChars[static_cast<unsigned char>(c)]; }

// Header names are compared and canonicalised for every field: tables change letter case
// without branches.
constexpr std::array<char, 256> CaseTable(char first, char last, char to) {
  std::array<char, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = static_cast<char>(c >= first && c <= last ? c - first + to : c);
  return table;
}
constexpr auto kLowerChars = CaseTable('A', 'Z', 'a');
constexpr auto kUpperChars = CaseTable('a', 'z', 'A');

char Lower(char c) { return kLowerChars[static_cast<unsigned char>(c)]; }
char Upper(char c) { return kUpperChars[static_cast<unsigned char>(c)]; }

// BlankLineBreaks turns CR and LF into blanks, so that no value can start a field or a
// message of its own. Values almost never hold one: two vectorised searches rule that out
// before any byte-wise pass.
void BlankLineBreaks(char* p, std::size_t n) {
  const std::string_view s(p, n);
  if (s.find('\r') == std::string_view::npos && s.find('\n') == std::string_view::npos) return;
  std::replace_if(p, p + n, [](char c) { return c == '\r' || c == '\n'; }, ' ');
}

// WriteCanonical writes the canonical form of name to out (name.size() bytes) when name is a
// token; false, with out left unspecified, when it is not.
bool WriteCanonical(std::string_view name, char* out) {
  bool upper = true;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!IsTokenChar(c)) return false;
    out[i] = upper ? Upper(c) : Lower(c);
    upper = c == '-';
  }
  return true;
}

}  // namespace

bool ValidHeaderFieldName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return IsTokenChar(c); });
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  if (name.empty() || !WriteCanonical(name, out.data())) out = name;
  return out;
}

std::size_t CanonicalTokenPrefix(std::string_view text, std::string& out) {
  // Measured first, so that the name is written once at its own size.
  std::size_t n = 0;
  while (n < text.size() && IsTokenChar(text[n])) ++n;
  // The size handed to the callback may be more than was asked for (it can be the capacity).
  out.resize_and_overwrite(n, [&](char* p, std::size_t) {
    WriteCanonical(text.substr(0, n), p);
    return n;
  });
  return n;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Names are stored canonical and mostly asked for that way: a plain comparison settles it.
  if (std::memcmp(a.data(), b.data(), a.size()) == 0) return true;
  return std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

HeaderMap::HeaderMap(const HeaderMap& other) : fields_(other.fields_) {
  std::size_t bytes = 0;
  for (const auto& f : fields_) {
    bytes += f.name.size();
    for (const auto& v : f.values) bytes += v.size();
  }
  bytes_.Reserve(bytes);
  for (auto& f : fields_) {
    f.name = bytes_.Copy(f.name);
    for (auto& v : f.values) v = bytes_.Copy(v);
  }
}

HeaderMap& HeaderMap::operator=(const HeaderMap& other) {
  if (this != &other) *this = HeaderMap(other);
  return *this;
}

HeaderMap::Field* HeaderMap::Find(std::string_view name) {
  for (auto& f : fields_) {
    if (EqualFold(f.name, name)) return &f;
  }
  return nullptr;
}

std::string_view HeaderMap::Get(std::string_view name) const {
  const auto* values = Values(name);
  return values == nullptr || values->empty() ? std::string_view() : values->front();
}

const HeaderValues* HeaderMap::Values(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.name, name)) return &f.values;
  }
  return nullptr;
}

std::string_view HeaderMap::KeepValue(std::string_view value) {
  if (value.empty()) return {};
  char* p = bytes_.Allocate(value.size());
  std::memcpy(p, value.data(), value.size());
  BlankLineBreaks(p, value.size());
  return {p, value.size()};
}

std::pair<std::string_view, bool> HeaderMap::KeepName(std::string_view name) {
  if (name.empty()) return {std::string_view(), false};
  char* p = bytes_.Allocate(name.size());
  const bool token = WriteCanonical(name, p);
  if (!token) std::memcpy(p, name.data(), name.size());
  return {std::string_view(p, name.size()), token};
}

void HeaderMap::ClearForReuse() {
  fields_.clear();
  if (fields_.capacity() > kTypicalFields) fields_.shrink_to_fit();
  if (bytes_.Room() > kReusedRoomBytes) {
    bytes_ = ByteArena();
  } else {
    bytes_.Reset();
  }
}

void HeaderMap::Append(std::string_view keptName, std::string_view keptValue, bool tokenName) {
  // Room for a typical header at once, instead of growing through every power of two.
  static_assert(sizeof(Field) * kTypicalFields <= 1024, "a first field list past 1 KiB");
  if (fields_.capacity() == 0) fields_.reserve(kTypicalFields);
  Field& f = fields_.emplace_back();
  f.name = keptName;
  f.values.push_back(keptValue);
  f.tokenName = tokenName;
}

void HeaderMap::Set(std::string_view name, std::string_view value) {
  const std::string_view kept = KeepValue(value);
  if (Field* f = Find(name)) {
    // A field holds one value at least; the others go.
    f->values.erase(f->values.begin() + 1, f->values.end());
    f->values.front() = kept;
    return;
  }
  const auto [keptName, token] = KeepName(name);
  Append(keptName, kept, token);
}

void HeaderMap::Add(std::string_view name, std::string_view value) {
  const std::string_view kept = KeepValue(value);
  if (Field* f = Find(name)) {
    f->values.push_back(kept);
    return;
  }
  const auto [keptName, token] = KeepName(name);
  Append(keptName, kept, token);
}

void HeaderMap::AddCanonical(std::string_view canonicalName, std::string_view value, bool absent,
                             NameBytes nameBytes) {
  assert(value.find_first_of("\r\n") == std::string_view::npos);
  const std::string_view kept = bytes_.Copy(value);
  if (Field* f = absent ? nullptr : Find(canonicalName)) {
    f->values.push_back(kept);
    return;
  }
  Append(nameBytes == NameBytes::kStatic ? canonicalName : bytes_.Copy(canonicalName), kept, true);
}

void HeaderMap::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.name, name); });
}

namespace {

// AppendLine writes a line for a name known to be a token and a value known to hold no line
// break.
void AppendLine(std::string& out, std::string_view name, std::string_view value) {
  // One growth and plain copies: this runs for every line of every head that passes through.
  const std::size_t start = out.size();
  out.resize_and_overwrite(start + name.size() + value.size() + 4, [&](char* p, std::size_t) {
    char* q = std::copy(name.begin(), name.end(), p + start);
    *q++ = ':';
    *q++ = ' ';
    q = std::copy(value.begin(), value.end(), q);
    *q++ = '\r';
    *q++ = '\n';
    return static_cast<std::size_t>(q - p);
  });
}

}  // namespace

void AppendHeaderLine(std::string& out, std::string_view name, std::string_view value) {
  if (!ValidHeaderFieldName(name)) return;
  const std::size_t start = out.size() + name.size() + 2;
  AppendLine(out, name, value);
  BlankLineBreaks(out.data() + start, value.size());
}

void AppendFieldLines(std::string& out, const HeaderMap::Field& field) {
  if (!field.tokenName) return;
  for (const auto& value : field.values) AppendLine(out, field.name, value);
}

void AppendHeaderLines(std::string& out, const HeaderMap& header) {
  for (const auto& field : header.Fields()) AppendFieldLines(out, field);
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool HasToken(std::string_view value, std::string_view token) {
  return !ForEachListElement(value, [&](std::string_view element) { return !EqualFold(element, token); });
}

}  // namespace lumo::httpext
