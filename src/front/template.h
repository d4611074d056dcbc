// A page template with "{{ .Key }}" placeholders, the only action the pages use. Values are
// inserted as HTML-escaped text; everything else is copied unchanged. A parsed template is
// immutable and may be rendered from many threads at once.
//
//   auto page = Template::Parse("403.html", text);   // error: "template: 403.html:3: ..."
//   std::string html = page->Render({{"IP", "10.0.0.1"}, {"RequestID", ""}});
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace lumo::front {

using TemplateData = std::map<std::string, std::string, std::less<>>;

class Template {
 public:
  [[nodiscard]] static core::Result<Template> Parse(std::string name, std::string_view text);

  // Render fills each placeholder from data; a key that data lacks renders as nothing.
  [[nodiscard]] std::string Render(const TemplateData& data) const;
  [[nodiscard]] const std::string& Name() const { return name_; }

 private:
  struct Piece {
    std::string text;
    bool placeholder = false;  // text is then the key
  };
  std::string name_;
  std::vector<Piece> pieces_;
};

// AppendHTMLEscaped appends text with &, <, >, " and ' as entities and NUL as U+FFFD.
void AppendHTMLEscaped(std::string& out, std::string_view text);

}  // namespace lumo::front
