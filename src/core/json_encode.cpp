/*
 * Builds one JSON object in a string that starts as "{"; each value method appends its key first,
 * and Finish must come last, once, because it moves the text out.
 */
#include "core/json_encode.h"

#include "stringext/json_string.h"

namespace lumo::core {

void JsonObjectWriter::appendKey(std::string_view key) {
  // A length of 1 is the opening brace alone, so the first key gets no comma.
  if (out_.size() > 1) out_.push_back(',');
  stringext::AppendJsonString(out_, key);
  out_.push_back(':');
}

JsonObjectWriter& JsonObjectWriter::Text(std::string_view key, std::string_view value) {
  appendKey(key);
  stringext::AppendJsonString(out_, value);
  return *this;
}

JsonObjectWriter& JsonObjectWriter::Int(std::string_view key, std::int64_t value) {
  appendKey(key);
  out_ += std::to_string(value);
  return *this;
}

JsonObjectWriter& JsonObjectWriter::Uint(std::string_view key, std::uint64_t value) {
  appendKey(key);
  out_ += std::to_string(value);
  return *this;
}

std::string JsonObjectWriter::Finish() {
  out_.push_back('}');
  return std::move(out_);
}

}  // namespace lumo::core
