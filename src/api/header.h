// HTTP header fields keyed by canonical name ("content-type" -> "Content-Type"), each with
// its values in the order added. Iteration is sorted by name, so requests are reproducible.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::api {

// CanonicalHeaderKey upper-cases the first letter and each letter after a hyphen and
// lower-cases the rest; a name holding a character that is not allowed in a header name is
// returned unchanged.
[[nodiscard]] std::string CanonicalHeaderKey(std::string_view name);

class Header {
 public:
  // Set replaces every value of name with value.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  // Get returns the first value, or empty when there is none.
  [[nodiscard]] std::string Get(std::string_view name) const;
  [[nodiscard]] const std::vector<std::string>* Values(std::string_view name) const;
  [[nodiscard]] bool Has(std::string_view name) const { return Values(name) != nullptr; }
  void Clear() { fields_.clear(); }

  [[nodiscard]] auto begin() const { return fields_.begin(); }
  [[nodiscard]] auto end() const { return fields_.end(); }

  friend bool operator==(const Header&, const Header&) = default;

 private:
  std::map<std::string, std::vector<std::string>> fields_;
};

// IsHeaderName: a non-empty HTTP token. IsHeaderValue: no control characters but tab, so a
// value cannot end the line and smuggle in a header of its own.
[[nodiscard]] bool IsHeaderName(std::string_view name);
[[nodiscard]] bool IsHeaderValue(std::string_view value);

}  // namespace lumo::api
