// The routes below one history entry: /v1/history/{id}/request/body and .../response/body
// give a body's bytes as recorded (the JSON form turns bytes that are not UTF-8 into U+FFFD,
// which the pages cannot dump), and POST /v1/history/{id}/replay sends the request again.
// Ids are whatever the visitor sent in X-Request-ID, so an id may hold "/": the action is
// matched at the end of the path.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "httpext/json_response.h"
#include "httpext/request_history.h"

namespace lumo::inspector {

enum class EntryAction { RequestBody, ResponseBody, Replay };

struct EntryRoute {
  std::string id;
  EntryAction action;
};

// ParseEntryRoute reads a decoded path; nothing for any other path (such as /v1/history/).
[[nodiscard]] std::optional<EntryRoute> ParseEntryRoute(std::string_view path);

// FindEntry gives the newest entry with the id: a brought id can repeat.
[[nodiscard]] httpext::RequestHistory::EntryPtr FindEntry(const httpext::RequestHistory& history,
                                                          std::string_view id);

// BodyAnswer gives a recorded body's bytes, or 404 with the Error JSON when the entry is gone
// or its body was not kept.
[[nodiscard]] httpext::NormalResponse BodyAnswer(const httpext::RequestHistory::EntryPtr& entry, EntryAction which);

}  // namespace lumo::inspector
