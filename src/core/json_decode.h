// Decoding of the JSON that the service sends into plain records, never trusting it: the
// nesting depth is bounded, a wrong type is an error naming the record and key, and nothing
// a peer sends can end the process. Records declare one DecodeJson(value, record) each,
// written with JsonFields:
//
//   Status DecodeJson(const JsonValue& value, Domain& out) {
//     return JsonFields(value, "Domain").Int64("id", out.ID).Text("domain", out.Domain).Done();
//   }
//
// Rules, the same for every record: unknown keys are ignored; a missing key or a null value
// leaves the field as it was; a null nested record is none; the first error wins.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "core/time.h"

namespace lumo::core {

using JsonValue = nlohmann::json;

// Our records nest three levels deep; anything far deeper is hostile or broken input, and
// the bound keeps the decoder's memory and stack small.
inline constexpr std::size_t kMaxJsonDepth = 64;
// A document's values (each number, text, list and object counts one) are bounded too: a
// small text such as [{},{},...] would otherwise grow into far more memory than its bytes.
// A list of 40,000 domain records stays below it, far beyond any account's reservations.
inline constexpr std::size_t kMaxJsonValues = std::size_t{1} << 18;

// What ParseJsonValue does with text after the first value.
enum class JsonRest { Ignore, Refuse };

// ParseJsonValue reads the first JSON value of text; by default what follows it is not
// read. An empty text fails with an unexpected end of input.
[[nodiscard]] Result<JsonValue> ParseJsonValue(std::string_view text, JsonRest rest = JsonRest::Ignore);

class JsonFields {
 public:
  // record names the record in error texts ("User"); value must outlive this object.
  JsonFields(const JsonValue& value, std::string_view record);

  JsonFields& Int64(std::string_view key, std::int64_t& out);
  JsonFields& Uint64(std::string_view key, std::uint64_t& out);
  JsonFields& Bool(std::string_view key, bool& out);
  JsonFields& Text(std::string_view key, std::string& out);
  JsonFields& Texts(std::string_view key, std::vector<std::string>& out);
  JsonFields& Time(std::string_view key, core::Time& out);
  // Duration reads an integer count of nanoseconds.
  JsonFields& Duration(std::string_view key, std::chrono::nanoseconds& out);

  // Record decodes a nested record with its own DecodeJson; null makes it absent.
  template <class T>
  JsonFields& Record(std::string_view key, std::optional<T>& out) {
    const JsonValue* value = nested(key, out.has_value());
    if (value == nullptr) {
      if (absentByNull_) out.reset();
      return *this;
    }
    T decoded = out.value_or(T{});
    if (auto status = DecodeJson(*value, decoded); !status) {
      error_ = status.error();
      return *this;
    }
    out = std::move(decoded);
    return *this;
  }

  [[nodiscard]] Status Done() const;

 private:
  const JsonValue* member(std::string_view key);
  const JsonValue* nested(std::string_view key, bool present);
  void mismatch(std::string_view key, const JsonValue& got, std::string_view type);

  const JsonValue* object_ = nullptr;  // null when the value was JSON null
  std::string_view record_;
  std::optional<Error> error_;
  bool absentByNull_ = false;
};

// DescribeJsonKind names a value's kind for error texts: "string", "number 1.5", "array"...
[[nodiscard]] std::string DescribeJsonKind(const JsonValue& value);

// ForEachJsonElement calls each for the elements of a JSON array in order; null counts as
// an empty array, any other kind is an error naming record.
[[nodiscard]] Status ForEachJsonElement(const JsonValue& value, std::string_view record,
                                        const std::function<Status(const JsonValue&)>& each);

// A JSON array of records; null or [] gives an empty list.
template <class T>
[[nodiscard]] Status DecodeJson(const JsonValue& value, std::vector<T>& out) {
  std::vector<T> decoded;
  auto status = ForEachJsonElement(value, "list", [&decoded](const JsonValue& element) -> Status {
    T item{};
    if (auto itemStatus = DecodeJson(element, item); !itemStatus) return itemStatus;
    decoded.push_back(std::move(item));
    return {};
  });
  if (!status) return status;
  out = std::move(decoded);
  return {};
}

// DecodeJsonValueText parses text and hands its first value to decode.
[[nodiscard]] Status DecodeJsonValueText(std::string_view text, const std::function<Status(const JsonValue&)>& decode);

// DecodeJsonText parses text and decodes it into out, which keeps the fields the text lacks.
template <class T>
[[nodiscard]] Status DecodeJsonText(std::string_view text, T& out) {
  return DecodeJsonValueText(text, [&out](const JsonValue& value) { return DecodeJson(value, out); });
}

}  // namespace lumo::core
