/*
 * Turns JSON text into a bounded document tree and copies its members into the caller's fields.
 * ParseJsonValue sends the parser's events through BoundedDomBuilder, which refuses a document
 * with too many values or too deep a nesting. A JsonFields chain then reads members by key; its
 * first error stays in error_, turns the later readers into no-ops and comes out of Done. The tree
 * must stay alive while a chain reads it.
 */
#include "core/json_decode.h"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace lumo::core {
namespace {

// The library's messages start with "[json.exception.parse_error.101] "; that tag says
// nothing to a user.
std::string WithoutExceptionTag(std::string text) {
  if (text.starts_with("[json.exception.")) {
    if (const auto end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
  }
  return text;
}

// BoundedDomBuilder builds the document like the library's own builder and stops at the
// first error or at kMaxJsonDepth.
class BoundedDomBuilder {
 public:
  // The false turns off exceptions in the library's builder, so a failure shows as a false return
  // that stops the parser.
  explicit BoundedDomBuilder(JsonValue& root) : dom_(root, false) {}

  bool null() { return counted() && dom_.null(); }
  bool boolean(bool value) { return counted() && dom_.boolean(value); }
  bool number_integer(JsonValue::number_integer_t value) { return counted() && dom_.number_integer(value); }
  bool number_unsigned(JsonValue::number_unsigned_t value) { return counted() && dom_.number_unsigned(value); }
  bool number_float(JsonValue::number_float_t value, const std::string& text) {
    return counted() && dom_.number_float(value, text);
  }
  bool string(std::string& value) { return counted() && dom_.string(value); }
  bool binary(JsonValue::binary_t& value) { return counted() && dom_.binary(value); }
  bool start_object(std::size_t size) { return counted() && enter() && dom_.start_object(size); }
  bool key(std::string& value) { return dom_.key(value); }
  bool end_object() {
    // Leaving a container gives its level back, so siblings do not add up: [[],[]] reaches depth
    // 2, not 3.
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t size) { return counted() && enter() && dom_.start_array(size); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = WithoutExceptionTag(e.what());
    return false;
  }

  [[nodiscard]] const std::optional<std::string>& Error() const { return error_; }

 private:
  bool counted() {
    // The root and the containers count too: [1,2] is three values. Exactly kMaxJsonValues values
    // pass; the next one fails before it is stored.
    if (++values_ > kMaxJsonValues) {
      error_ = fmt::format("more than {} values", kMaxJsonValues);
      return false;
    }
    return true;
  }

  bool enter() {
    // With the limit at 64, the 64th open container passes and the 65th fails before it is built.
    if (++depth_ > kMaxJsonDepth) {
      error_ = fmt::format("nesting deeper than {} levels", kMaxJsonDepth);
      return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<JsonValue> dom_;
  std::size_t depth_ = 0;
  std::size_t values_ = 0;
  std::optional<std::string> error_;
};

std::optional<std::int64_t> AsInt64(const JsonValue& value) {
  // Unsigned comes first because is_number_integer is also true for unsigned values, and a plain
  // get would turn 9223372036854775808 into a negative number. A number written as 1.0 is a float
  // and gives nullopt.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

Result<JsonValue> ParseJsonValue(std::string_view text, JsonRest rest) {
  JsonValue root;
  BoundedDomBuilder builder(root);
  // With Ignore, parsing ends after the first value, so "{} x" gives {}; with Refuse the same text
  // is an error.
  const bool ok = JsonValue::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                                       /*strict=*/rest == JsonRest::Refuse);
  if (!ok || builder.Error()) return Fail("json: " + builder.Error().value_or("invalid document"));
  return root;
}

std::string DescribeJsonKind(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::value_t::null: return "null";
    case JsonValue::value_t::boolean: return "bool";
    case JsonValue::value_t::string: return "string";
    case JsonValue::value_t::array: return "array";
    case JsonValue::value_t::object: return "object";
    case JsonValue::value_t::number_integer:
    case JsonValue::value_t::number_unsigned:
    // The number itself is shown because it may be refused for its size, sign or fraction.
    case JsonValue::value_t::number_float: return "number " + value.dump();
    default: return "value";
  }
}

// A null value leaves object_ null without an error: the readers then change nothing and Done
// succeeds. The record name is kept as a view, so its text must outlive this object too.
JsonFields::JsonFields(const JsonValue& value, std::string_view record) : record_(record) {
  if (value.is_object()) {
    object_ = &value;
  } else if (!value.is_null()) {
    error_ = Error(fmt::format("json: cannot decode {} into {}", DescribeJsonKind(value), record));
  }
}

// Folds an earlier error, a missing key and a null into nullptr, so the readers that use it skip
// the field in all three cases. The pointer leads into the document.
const JsonValue* JsonFields::member(std::string_view key) {
  if (error_ || object_ == nullptr) return nullptr;
  const auto found = object_->find(key);
  if (found == object_->end() || found->is_null()) return nullptr;
  return &*found;
}

// Unlike member, this tells null from a missing key: Record clears its field when absentByNull_ is
// set. The flag is reset on entry, or a null met by one Record would clear the field of the next.
const JsonValue* JsonFields::nested(std::string_view key, bool present) {
  absentByNull_ = false;
  if (error_ || object_ == nullptr) return nullptr;
  const auto found = object_->find(key);
  if (found == object_->end()) return nullptr;
  if (found->is_null()) {
    absentByNull_ = present;
    return nullptr;
  }
  return &*found;
}

void JsonFields::mismatch(std::string_view key, const JsonValue& got, std::string_view type) {
  error_ = Error(fmt::format("json: cannot decode {} into field {}.{} of type {}", DescribeJsonKind(got), record_, key,
                             type));
}

JsonFields& JsonFields::Int64(std::string_view key, std::int64_t& out) {
  const JsonValue* value = member(key);
  if (value == nullptr) return *this;
  if (const auto number = AsInt64(*value)) {
    out = *number;
  } else {
    mismatch(key, *value, "int64");
  }
  return *this;
}

JsonFields& JsonFields::Uint64(std::string_view key, std::uint64_t& out) {
  const JsonValue* value = member(key);
  if (value == nullptr) return *this;
  // The parser stores non-negative integers as unsigned, so -1 and 1.0 both end as a mismatch.
  if (value->is_number_unsigned()) {
    out = value->get<std::uint64_t>();
  } else {
    mismatch(key, *value, "uint64");
  }
  return *this;
}

JsonFields& JsonFields::Bool(std::string_view key, bool& out) {
  const JsonValue* value = member(key);
  if (value == nullptr) return *this;
  if (value->is_boolean()) {
    out = value->get<bool>();
  } else {
    mismatch(key, *value, "bool");
  }
  return *this;
}

JsonFields& JsonFields::Text(std::string_view key, std::string& out) {
  const JsonValue* value = member(key);
  if (value == nullptr) return *this;
  if (value->is_string()) {
    out = value->get_ref<const std::string&>();
  } else {
    mismatch(key, *value, "string");
  }
  return *this;
}

// Looks the key up itself instead of through member, because a null empties the list here while a
// missing key leaves it.
JsonFields& JsonFields::Texts(std::string_view key, std::vector<std::string>& out) {
  if (error_ || object_ == nullptr) return *this;
  const auto found = object_->find(key);
  if (found == object_->end()) return *this;
  if (found->is_null()) {
    out.clear();
    return *this;
  }
  if (!found->is_array()) {
    mismatch(key, *found, "list of strings");
    return *this;
  }
  // Filled aside, so that a bad element leaves out unchanged.
  std::vector<std::string> decoded;
  decoded.reserve(found->size());
  for (const auto& element : *found) {
    if (!element.is_string()) {
      mismatch(key, element, "list of strings");
      return *this;
    }
    decoded.push_back(element.get<std::string>());
  }
  out = std::move(decoded);
  return *this;
}

JsonFields& JsonFields::Time(std::string_view key, core::Time& out) {
  const JsonValue* value = member(key);
  if (value == nullptr) return *this;
  if (!value->is_string()) {
    mismatch(key, *value, "time");
    return *this;
  }
  auto parsed = core::Time::Parse(value->get_ref<const std::string&>());
  if (!parsed) {
    error_ = Error(fmt::format("json: field {}.{}: {}", record_, key, parsed.error().Text()));
    return *this;
  }
  out = *parsed;
  return *this;
}

JsonFields& JsonFields::Duration(std::string_view key, std::chrono::nanoseconds& out) {
  const JsonValue* value = member(key);
  if (value == nullptr) return *this;
  if (const auto count = AsInt64(*value)) {
    out = std::chrono::nanoseconds(*count);
  } else {
    mismatch(key, *value, "duration in integer nanoseconds");
  }
  return *this;
}

Status JsonFields::Done() const {
  if (error_) return std::unexpected(*error_);
  return {};
}

// Stops at the first failing element, when those before it have already been handed over. A caller
// that wants all or nothing collects aside, as the list form of DecodeJson does.
Status ForEachJsonElement(const JsonValue& value, std::string_view record,
                          const std::function<Status(const JsonValue&)>& each) {
  if (value.is_null()) return {};
  if (!value.is_array()) return Fail(fmt::format("json: cannot decode {} into {}", DescribeJsonKind(value), record));
  for (const auto& element : value) {
    if (auto status = each(element); !status) return status;
  }
  return {};
}

Status DecodeJsonValueText(std::string_view text, const std::function<Status(const JsonValue&)>& decode) {
  // Text after the first value is ignored here. The tree dies when this function returns, so
  // decode must not keep pointers into it.
  auto value = ParseJsonValue(text);
  if (!value) return std::unexpected(value.error());
  return decode(*value);
}

}  // namespace lumo::core
