/*
 * Parses and checks the JSON with which a page changes a request before its replay.
 * ParseReplayChanges bounds the size and the depth, then hands each top-level value to the checker
 * for its key, which returns the checked value or an error text. The first error ends the work, so
 * the caller gets changes only when all keys passed. Header and field names from the page enter
 * error texts through Quote, and values are not repeated in them.
 */
#include "inspector/replay_changes.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace lumo::inspector {
namespace {

using json = nlohmann::json;

// The deepest the object goes: the object, "headers", a list of values.
constexpr int kMaxDepth = 3;

// Quote writes a name from the page as a JSON string, ASCII only, so that the error is safe
// to show and to log.
std::string Quote(const std::string& name) { return json(name).dump(-1, ' ', true, json::error_handler_t::replace); }

// The parameter is unsigned because, where char is signed, UTF-8 bytes from 0x80 up would be
// negative and pass for control characters below 0x20.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool HasControl(std::string_view s, bool allowTab) {
  for (unsigned char c : s) {
    if (IsControl(c) && !(allowTab && c == '\t')) return true;
  }
  return false;
}

core::Result<std::string> Text(const json& v, std::string_view key, std::size_t maxBytes) {
  if (!v.is_string()) return core::Fail(fmt::format("\"{}\" must be a string", key));
  auto s = v.get<std::string>();
  if (s.size() > maxBytes) return core::Fail(fmt::format("\"{}\" is longer than {} bytes", key, maxBytes));
  return s;
}

core::Result<std::string> Method(const json& v) {
  auto s = Text(v, "method", kMaxReplayMethodBytes);
  if (!s) return s;
  // A method is a token, as a header name is.
  if (!httpext::ValidHeaderFieldName(*s)) return core::Fail("\"method\" must be a token such as GET or POST");
  return s;
}

core::Result<std::string> Path(const json& v) {
  auto s = Text(v, "path", kMaxReplayPathBytes);
  if (!s) return s;
  if (!s->starts_with('/')) return core::Fail("\"path\" must start with \"/\"");
  if (HasControl(*s, false)) return core::Fail("\"path\" must not hold control characters");
  return s;
}

core::Result<std::string> Query(const json& v) {
  auto s = Text(v, "query", kMaxReplayQueryBytes);
  if (!s) return s;
  if (s->starts_with('?')) s->erase(0, 1);
  if (HasControl(*s, false)) return core::Fail("\"query\" must not hold control characters");
  return s;
}

core::Result<httpext::HeaderMap> Headers(const json& v) {
  if (!v.is_object()) return core::Fail("\"headers\" must be an object of names to lists of values");
  if (v.size() > kMaxReplayHeaderFields) {
    return core::Fail(fmt::format("\"headers\" holds more than {} names", kMaxReplayHeaderFields));
  }
  httpext::HeaderMap out;
  std::size_t bytes = 0;
  for (const auto& [name, values] : v.items()) {
    if (!httpext::ValidHeaderFieldName(name)) {
      return core::Fail(fmt::format("header name {} is not a token", Quote(name)));
    }
    if (!values.is_array()) return core::Fail(fmt::format("header {} must have a list of values", Quote(name)));
    // The sum runs over the whole object, and a name counts once however many values it has:
    // "Accept" with the values "a" and "b" makes 6 + 1 + 1 = 8.
    bytes += name.size();
    for (const auto& value : values) {
      if (!value.is_string()) return core::Fail(fmt::format("header {} has a value that is not a string", Quote(name)));
      const auto& text = value.get_ref<const std::string&>();
      // A field value may hold tabs, never a line break or another control character.
      if (HasControl(text, true)) return core::Fail(fmt::format("header {} has a value with a control character", Quote(name)));
      bytes += text.size();
      if (bytes > kMaxReplayHeaderBytes) {
        return core::Fail(fmt::format("\"headers\" are longer than {} bytes", kMaxReplayHeaderBytes));
      }
      out.Add(name, text);
    }
  }
  return out;
}

}  // namespace

core::Result<ReplayChanges> ParseReplayChanges(std::string_view text) {
  ReplayChanges changes;
  // An empty or blank body means a replay without changes, where the JSON parser would report an
  // error.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return changes;
  if (text.size() > kMaxReplayJSONBytes) {
    return core::Fail(fmt::format("the changes are longer than {} bytes", kMaxReplayJSONBytes));
  }
  bool tooDeep = false;
  const json::parser_callback_t depthCheck = [&tooDeep](int depth, json::parse_event_t, json&) {
    // Depth is the number of containers around a value: in {"headers":{"A":["x"]}} the x is at 3
    // and passes, while with [["x"]] as the list it is at 4 and the document is refused.
    if (depth > kMaxDepth) tooDeep = true;
    return !tooDeep;
  };
  const json doc = json::parse(text, depthCheck, /*allow_exceptions=*/false);
  // Tested before is_discarded, because once tooDeep is set the callback rejects each later event;
  // the document can then come back discarded and would be reported as invalid JSON.
  if (tooDeep) return core::Fail("the changes are nested too deeply");
  if (doc.is_discarded()) return core::Fail("the changes are not valid JSON");
  if (!doc.is_object()) return core::Fail("the changes must be a JSON object");

  const auto take = [](auto& field, auto result) -> core::Status {
    if (!result) return std::unexpected(result.error());
    field = std::move(*result);
    return {};
  };
  // The library's object keeps its keys sorted, so of several bad fields the first by name is
  // reported, such as body before path.
  for (const auto& [key, value] : doc.items()) {
    core::Status st;
    if (key == "method") {
      st = take(changes.method, Method(value));
    } else if (key == "path") {
      st = take(changes.path, Path(value));
    } else if (key == "query") {
      st = take(changes.query, Query(value));
    } else if (key == "headers") {
      st = take(changes.headers, Headers(value));
    } else if (key == "body") {
      st = take(changes.body, Text(value, "body", kMaxReplayBodyBytes));
    } else {
      // An unknown key is an error, so a misspelled one cannot lead to a replay that silently
      // lacks the change.
      return core::Fail(fmt::format("unknown field {}", Quote(key)));
    }
    if (!st) return std::unexpected(st.error());
  }
  return changes;
}

}  // namespace lumo::inspector
