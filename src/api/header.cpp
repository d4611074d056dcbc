/*
 * Keeps header fields under one spelling per name and checks names and values. Set, Add and Values
 * pass the name through CanonicalHeaderKey, so lookups ignore case for valid names; an invalid
 * name matches only its exact spelling.
 */
#include "api/header.h"

#include <string_view>

namespace lumo::api {
namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool IsHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool IsHeaderValue(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up pass, so UTF-8 text is accepted. Without the unsigned cast they could
    // compare as negative and be refused.
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  if (!IsHeaderName(name)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Only a hyphen starts a new word: "x-api_key" becomes "X-Api_key".
    upper = c == '-';
  }
  return out;
}

void Header::Set(std::string_view name, std::string value) {
  fields_[CanonicalHeaderKey(name)] = {std::move(value)};
}

void Header::Add(std::string_view name, std::string value) {
  fields_[CanonicalHeaderKey(name)].push_back(std::move(value));
}

// Null means the name is absent. Otherwise the pointer leads into fields_, and Clear invalidates
// it.
const std::vector<std::string>* Header::Values(std::string_view name) const {
  const auto found = fields_.find(CanonicalHeaderKey(name));
  return found == fields_.end() ? nullptr : &found->second;
}

std::string Header::Get(std::string_view name) const {
  const auto* values = Values(name);
  return values == nullptr || values->empty() ? std::string() : values->front();
}

}  // namespace lumo::api
