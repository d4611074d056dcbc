// HeaderMap holds HTTP header fields under their canonical names ("X-Request-Id"); lookups
// ignore letter case. Insertion order is kept, so fields go out in the order they were set.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::httpext {

// CanonicalHeaderKey upper-cases the first letter and every letter after a hyphen and
// lower-cases the rest; a name holding a byte not allowed in field names is returned unchanged.
[[nodiscard]] std::string CanonicalHeaderKey(std::string_view name);

// ValidHeaderFieldName is true for a non-empty RFC 7230 token.
[[nodiscard]] bool ValidHeaderFieldName(std::string_view name);

[[nodiscard]] bool EqualFold(std::string_view a, std::string_view b);

class HeaderMap {
 public:
  struct Field {
    std::string name;
    std::vector<std::string> values;
  };

  // Get gives the first value, or "" when the field is absent.
  [[nodiscard]] std::string_view Get(std::string_view name) const;
  // Values gives every value, or nullptr when the field is absent.
  [[nodiscard]] const std::vector<std::string>* Values(std::string_view name) const;
  [[nodiscard]] bool Has(std::string_view name) const { return Values(name) != nullptr; }

  // Set replaces all values of the field with one value.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  void Clear() { fields_.clear(); }

  [[nodiscard]] const std::vector<Field>& Fields() const { return fields_; }
  [[nodiscard]] bool Empty() const { return fields_.empty(); }

 private:
  // Enough for most requests and answers.
  static constexpr std::size_t kTypicalFields = 16;

  Field* Find(std::string_view name);
  void Append(std::string_view name, std::string value);
  std::vector<Field> fields_;
};

// HasToken is true when a comma-separated field value lists token (case-insensitive).
[[nodiscard]] bool HasToken(std::string_view value, std::string_view token);

}  // namespace lumo::httpext
