// The 401, 403 and 502 pages, built into the program. loadTemplate ends the program when a
// page is missing or broken, which only a faulty build can cause.
#pragma once

#include <string_view>

#include "front/template.h"
#include "httpext/response_writer.h"

namespace lumo::front {

// loadTemplate parses an embedded page ("401.html"); fatal: "Failed to read template file:
// %v", "Failed to parse template: %v".
[[nodiscard]] Template loadTemplate(std::string_view name);

// RenderPage writes status, then the filled page; the server names it text/html from its
// first bytes. A failed write is the caller's to ignore.
httpext::Task<core::Status> RenderPage(httpext::ResponseWriter& w, int status, const Template& page,
                                       const TemplateData& data);

// RefuseWithPage is RenderPage as a handler's whole answer, holding its own data: a failed
// write is not the handler's failure.
httpext::Task<core::Status> RefuseWithPage(httpext::ResponseWriter& w, int status, const Template& page,
                                           TemplateData data);

}  // namespace lumo::front
