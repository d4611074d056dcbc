/*
 * Maps the paths below one history entry to an id and an action, looks the entry up, and builds
 * the answer that carries a recorded body. A caller parses the path first, then passes the found
 * entry, null included, to BodyAnswer, which turns null into a 404.
 */
#include "inspector/entry_routes.h"

#include <array>
#include <utility>

namespace lumo::inspector {
namespace {

constexpr std::string_view kPrefix = "/v1/history/";

constexpr std::array<std::pair<std::string_view, EntryAction>, 3> kActions{{
    {"/request/body", EntryAction::RequestBody},
    {"/response/body", EntryAction::ResponseBody},
    {"/replay", EntryAction::Replay},
}};

}  // namespace

std::optional<EntryRoute> ParseEntryRoute(std::string_view path) {
  if (!path.starts_with(kPrefix)) return std::nullopt;
  path.remove_prefix(kPrefix.size());
  for (const auto& [suffix, action] : kActions) {
    // The strict comparison demands a non-empty id: "a/b/replay" gives id "a/b", while "/replay"
    // alone matches nothing.
    if (path.size() > suffix.size() && path.ends_with(suffix)) {
      return EntryRoute{std::string(path.substr(0, path.size() - suffix.size())), action};
    }
  }
  return std::nullopt;
}

httpext::RequestHistory::EntryPtr FindEntry(const httpext::RequestHistory& history, std::string_view id) {
  const auto entries = history.Read();
  // Walks from the back, so the entry nearest the end wins when ids repeat.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if ((*it)->ID == id) return *it;
  }
  return nullptr;
}

httpext::NormalResponse BodyAnswer(const httpext::RequestHistory::EntryPtr& entry, EntryAction which) {
  if (!entry) {
    const core::Error err("no such entry in the history");
    return httpext::Error(404, "", &err);
  }
  const bool request = which == EntryAction::RequestBody;
  // A request carries a flag for this, while a response is marked by a placeholder in its Body.
  const bool kept = request ? entry->Request.BodyKept : entry->Response.Body != httpext::kSkippedBody;
  if (!kept) {
    const core::Error err("the body was not kept: it was over the capture bound, a download, or not read whole");
    return httpext::Error(404, "", &err);
  }
  auto answer = httpext::Respond(200, std::string(request ? entry->Request.Body : entry->Response.Body));
  // Visitor bytes: never let the browser take them for a page of the inspector's origin.
  answer.Header().Set("Content-Type", "application/octet-stream");
  answer.Header().Set("X-Content-Type-Options", "nosniff");
  // Should a browser still render the bytes as a document, sandbox gives it an opaque origin and
  // blocks its scripts.
  answer.Header().Set("Content-Security-Policy", "sandbox");
  return answer;
}

}  // namespace lumo::inspector
