/*
 * Splits a page text once into literal and key pieces, kept in order, then builds a page by
 * walking those pieces. Parse gives up on the whole text at the first action it can't use, so
 * Render has no error to report. Only looked-up values pass through the escaper.
 */
#include "front/template.h"

#include <algorithm>

#include <fmt/format.h>

namespace lumo::front {
namespace {

bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// Works byte by byte; the replaced characters are all ASCII, so multi-byte UTF-8 passes intact.
// Text that is already escaped is escaped again: "&lt;" becomes "&amp;lt;".
void AppendHTMLEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
}

core::Result<Template> Template::Parse(std::string name, std::string_view text) {
  Template t;
  t.name_ = std::move(name);
  std::size_t pos = 0;
  // Counts the newlines before the offset, so an action on the first line reports 1.
  const auto lineAt = [&](std::size_t at) { return 1 + std::count(text.begin(), text.begin() + at, '\n'); };
  while (pos < text.size()) {
    const auto open = text.find("{{", pos);
    if (open == std::string_view::npos) {
      t.pieces_.push_back({std::string(text.substr(pos)), false});
      break;
    }
    // No empty literal is stored when the text starts with an action or two actions touch.
    if (open > pos) t.pieces_.push_back({std::string(text.substr(pos, open - pos)), false});
    const auto close = text.find("}}", open + 2);
    if (close == std::string_view::npos) {
      return core::Fail(fmt::format("template: {}:{}: unclosed action", t.name_, lineAt(open)));
    }
    std::string_view action = text.substr(open + 2, close - open - 2);
    while (!action.empty() && IsBlank(action.front())) action.remove_prefix(1);
    while (!action.empty() && IsBlank(action.back())) action.remove_suffix(1);
    // "{{ .IP }}" is trimmed to ".IP" and stored as key "IP"; ".", ".9a" and ".A.B" are refused.
    const bool field = action.size() >= 2 && action[0] == '.' && IsIdentStart(action[1]) &&
                       std::all_of(action.begin() + 1, action.end(), IsIdentChar);
    if (!field) {
      return core::Fail(fmt::format("template: {}:{}: unsupported action \"{}\"", t.name_, lineAt(open), action));
    }
    t.pieces_.push_back({std::string(action.substr(1)), true});
    pos = close + 2;
  }
  return t;
}

std::string Template::Render(const TemplateData& data) const {
  std::string out;
  for (const auto& piece : pieces_) {
    if (!piece.placeholder) {
      out += piece.text;
    } else if (auto it = data.find(piece.text); it != data.end()) {
      AppendHTMLEscaped(out, it->second);
    }
  }
  return out;
}

}  // namespace lumo::front
