#include "httpext/header_map.h"

#include <algorithm>
#include <array>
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

// CanonicalName gives the canonical form of name and whether name is a token; a name that
// is not is returned as it came.
std::pair<std::string, bool> CanonicalName(std::string_view name) {
  std::pair<std::string, bool> out;
  out.second = !name.empty() && CanonicalTokenPrefix(name, out.first) == name.size();
  if (!out.second) out.first = name;
  return out;
}

}  // namespace

bool ValidHeaderFieldName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return IsTokenChar(c); });
}

std::string CanonicalHeaderKey(std::string_view name) { return CanonicalName(name).first; }

std::size_t CanonicalTokenPrefix(std::string_view text, std::string& out) {
  // Measured first, so that the name is written once at its own size.
  std::size_t n = 0;
  while (n < text.size() && IsTokenChar(text[n])) ++n;
  // The size handed to the callback may be more than was asked for (it can be the capacity).
  out.resize_and_overwrite(n, [&](char* p, std::size_t) {
    bool upper = true;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = text[i];
      p[i] = upper ? Upper(c) : Lower(c);
      upper = c == '-';
    }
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

HeaderMap::Field* HeaderMap::Find(std::string_view name) {
  for (auto& f : fields_) {
    if (EqualFold(f.name, name)) return &f;
  }
  return nullptr;
}

std::string_view HeaderMap::Get(std::string_view name) const {
  const auto* values = Values(name);
  return values == nullptr || values->empty() ? std::string_view() : std::string_view(values->front());
}

const HeaderValues* HeaderMap::Values(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.name, name)) return &f.values;
  }
  return nullptr;
}

void HeaderMap::Append(std::string canonicalName, std::string value, bool tokenName) {
  // Room for a typical header at once, instead of growing through every power of two.
  static_assert(sizeof(Field) * kTypicalFields <= 1024, "past malloc's per-thread cache (1,032 bytes)");
  if (fields_.capacity() == 0) fields_.reserve(kTypicalFields);
  fields_.emplace_back(std::move(canonicalName), std::move(value), tokenName);
}

void HeaderMap::Set(std::string_view name, std::string value) {
  if (Field* f = Find(name)) {
    f->values.resize(1);
    f->values.front() = std::move(value);
    return;
  }
  auto [canonical, token] = CanonicalName(name);
  Append(std::move(canonical), std::move(value), token);
}

void HeaderMap::Add(std::string_view name, std::string value) {
  if (Field* f = Find(name)) {
    f->values.push_back(std::move(value));
    return;
  }
  auto [canonical, token] = CanonicalName(name);
  Append(std::move(canonical), std::move(value), token);
}

void HeaderMap::AddCanonical(std::string canonicalName, std::string value, bool absent) {
  if (Field* f = absent ? nullptr : Find(canonicalName)) {
    f->values.push_back(std::move(value));
    return;
  }
  Append(std::move(canonicalName), std::move(value), true);
}

void HeaderMap::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.name, name); });
}

namespace {

// AppendLine writes a line for a name known to be a token.
void AppendLine(std::string& out, std::string_view name, std::string_view value) {
  // One growth and plain copies: this runs for every line of every head that passes through.
  const std::size_t start = out.size();
  out.resize_and_overwrite(start + name.size() + value.size() + 4, [&](char* p, std::size_t) {
    char* q = std::copy(name.begin(), name.end(), p + start);
    *q++ = ':';
    *q++ = ' ';
    // Line breaks are blanked, so no value can start a field or a response of its own. Values
    // almost never hold one: two vectorised searches rule that out before any byte-wise pass.
    char* v = q;
    q = std::copy(value.begin(), value.end(), q);
    if (value.find('\r') != std::string_view::npos || value.find('\n') != std::string_view::npos) {
      std::replace_if(v, q, [](char c) { return c == '\r' || c == '\n'; }, ' ');
    }
    *q++ = '\r';
    *q++ = '\n';
    return static_cast<std::size_t>(q - p);
  });
}

}  // namespace

void AppendHeaderLine(std::string& out, std::string_view name, std::string_view value) {
  if (ValidHeaderFieldName(name)) AppendLine(out, name, value);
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
