// HeaderMap holds HTTP header fields under their canonical names ("X-Request-Id"); lookups
// ignore letter case. Insertion order is kept, so fields go out in the order they were set.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "httpext/byte_arena.h"

namespace lumo::httpext {

// CanonicalHeaderKey upper-cases the first letter and every letter after a hyphen and
// lower-cases the rest; a name holding a byte not allowed in field names is returned unchanged.
[[nodiscard]] std::string CanonicalHeaderKey(std::string_view name);

// CanonicalTokenPrefix writes the canonical form of the token that starts text to out and
// gives its length (0 when text starts with no token character): the parser's way of reading
// a field name up to its colon.
std::size_t CanonicalTokenPrefix(std::string_view text, std::string& out);

// ValidHeaderFieldName is true for a non-empty RFC 7230 token.
[[nodiscard]] bool ValidHeaderFieldName(std::string_view name);

[[nodiscard]] bool EqualFold(std::string_view a, std::string_view b);

// Almost every field has one value: it is kept inline, without an allocation of its own.
using HeaderValues = boost::container::small_vector<std::string_view, 1>;

// The map keeps the bytes of its names and values itself, in a few blocks rather than an
// allocation each; the views it gives stay valid until the map is cleared or destroyed, also
// when fields are added, replaced or deleted (replaced bytes are kept until then). Line
// breaks in values are blanked as they come in, so that nothing a handler or a local service
// sets can start a field or a message of its own.
class HeaderMap {
 public:
  struct Field {
    std::string_view name;
    HeaderValues values;
    // The name was checked to be a token when the field was made, so writing the field out
    // does not check it again for every line.
    bool tokenName = false;
  };

  // How AddCanonical may keep a name.
  enum class NameBytes : bool {
    kCopy,    // copy them into the map
    kStatic,  // they outlive every map (the parser's table of common names): keep the view
  };

  HeaderMap() = default;
  HeaderMap(const HeaderMap& other);
  HeaderMap& operator=(const HeaderMap& other);
  HeaderMap(HeaderMap&&) noexcept = default;
  HeaderMap& operator=(HeaderMap&&) noexcept = default;
  ~HeaderMap() = default;

  // Get gives the first value, or "" when the field is absent.
  [[nodiscard]] std::string_view Get(std::string_view name) const;
  // Values gives every value, or nullptr when the field is absent.
  [[nodiscard]] const HeaderValues* Values(std::string_view name) const;
  // GetEach is Get for each of several canonical names, in one pass over the fields.
  template <std::size_t N>
  [[nodiscard]] std::array<std::string_view, N> GetEach(const std::array<std::string_view, N>& names) const {
    std::array<std::string_view, N> found{};
    std::array<bool, N> seen{};
    for (const auto& f : fields_) {
      for (std::size_t i = 0; i < N; ++i) {
        if (seen[i] || f.name.size() != names[i].size() || !EqualFold(f.name, names[i])) continue;
        seen[i] = true;
        if (!f.values.empty()) found[i] = f.values.front();
      }
    }
    return found;
  }
  [[nodiscard]] bool Has(std::string_view name) const { return Values(name) != nullptr; }

  // Set replaces all values of the field with one value.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  // AddCanonical is Add for a token already in canonical form and a value already checked to
  // hold no CR or LF (both from the parser), which saves working them out again for every
  // field of every head. A caller that knows the field is not present yet says so with
  // absent, which saves the search too.
  void AddCanonical(std::string_view canonicalName, std::string_view value, bool absent = false,
                    NameBytes nameBytes = NameBytes::kCopy);
  void Del(std::string_view name);
  // DelIf removes every field whose name pred accepts, in one pass.
  template <class Pred>
  void DelIf(Pred pred) {
    std::erase_if(fields_, [&](const Field& f) { return pred(f.name); });
  }
  void Clear() {
    fields_.clear();
    bytes_.Reset();
  }
  // ClearForReuse empties the map for the next head of a connection, keeping the room of a
  // typical one so that the next needs no allocation; a large head's room is let go.
  void ClearForReuse();

  [[nodiscard]] const std::vector<Field>& Fields() const { return fields_; }
  [[nodiscard]] bool Empty() const { return fields_.empty(); }

 private:
  // Enough for most answers and requests, and small enough (at most 1 KiB) for malloc's
  // per-thread cache.
  static constexpr std::size_t kTypicalFields = 16;
  // The most room ClearForReuse keeps for names and values.
  static constexpr std::size_t kReusedRoomBytes = 4096;

  Field* Find(std::string_view name);
  void Append(std::string_view keptName, std::string_view keptValue, bool tokenName);
  // KeepValue keeps value with its line breaks blanked.
  std::string_view KeepValue(std::string_view value);
  // KeepName keeps the canonical form of name (name itself when it is not a token).
  std::pair<std::string_view, bool> KeepName(std::string_view name);

  std::vector<Field> fields_;
  ByteArena bytes_;
};

// AppendHeaderLine writes "Name: value\r\n" to out. A field whose name is not a token is
// dropped, and line breaks in the value are blanked, as the map does.
void AppendHeaderLine(std::string& out, std::string_view name, std::string_view value);
// AppendFieldLines writes one line per value of field that way.
void AppendFieldLines(std::string& out, const HeaderMap::Field& field);
// AppendHeaderLines writes every field of header that way, in order.
void AppendHeaderLines(std::string& out, const HeaderMap& header);

// TrimOWS drops the blanks and tabs around a field value or a list element.
[[nodiscard]] std::string_view TrimOWS(std::string_view s);

// ForEachListElement calls each on the trimmed, non-empty elements of a comma-separated field
// value until it returns false; false when it did.
template <class Each>
bool ForEachListElement(std::string_view list, Each each) {
  while (true) {
    const auto comma = list.find(',');
    const std::string_view element = TrimOWS(list.substr(0, comma));
    if (!element.empty() && !each(element)) return false;
    if (comma == std::string_view::npos) return true;
    list.remove_prefix(comma + 1);
  }
}

// HasToken is true when a comma-separated field value lists token (case-insensitive).
[[nodiscard]] bool HasToken(std::string_view value, std::string_view token);

}  // namespace lumo::httpext
