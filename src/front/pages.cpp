/*
 * Loads embedded page templates, ending the program on failure, and sends them filled in as
 * answers.
 */
#include "front/pages.h"

#include <fmt/format.h>

#include "embed/lumoproxy.h"
#include "logging/logger.h"

namespace lumo::front {

Template loadTemplate(std::string_view name) {
  auto text = embed::lumoproxy().Read(name);
  if (!text) logging::Fatal("Failed to read template file: open {}: file does not exist", name);
  auto page = Template::Parse(std::string(name), *text);
  if (!page) logging::Fatal("Failed to parse template: {}", page.error().Text());
  return std::move(*page);
}

// page and data are references held while the write is awaited, so both must outlive the task.
// RefuseWithPage takes data by value for this reason; its page must still outlive it.
httpext::Task<core::Status> RenderPage(httpext::ResponseWriter& w, int status, const Template& page,
                                       const TemplateData& data) {
  w.WriteHeader(status);
  co_return co_await w.Write(page.Render(data));
}

httpext::Task<core::Status> RefuseWithPage(httpext::ResponseWriter& w, int status, const Template& page,
                                           TemplateData data) {
  (void)co_await RenderPage(w, status, page, data);
  co_return core::Status{};
}

}  // namespace lumo::front
