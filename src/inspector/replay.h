// The replay route: POST /v1/history/{id}/replay sends a recorded request again through the
// front, with the changes the JSON body gives, and answers the new entry, whose "replay_of"
// names the one replayed.
//
// Replay changes state on the user's machine, so a page of another site must not be able to
// start it: besides the inspector's Host check, the route takes only POST with the media
// type application/json and the header X-Lumo-Inspector: 1. A browser sends neither from a
// cross-site form or a simple request, and asks our permission first for a script's
// request, which the inspector never grants.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "httpext/handler.h"
#include "httpext/json_response.h"
#include "httpext/request_history.h"

namespace lumo::inspector {

// How long a replay may take: the local service answers a person's click, not a batch job.
inline constexpr std::chrono::seconds kReplayTimeout{60};

// ReplayRequestCheck gives the refusal for a request that may not start a replay (method,
// media type, the X-Lumo-Inspector header), or nothing when it may.
[[nodiscard]] std::optional<httpext::NormalResponse> ReplayRequestCheck(const httpext::Request& r);

struct ReplayTarget {
  std::shared_ptr<httpext::RequestHistory> history;
  // frontAddress gives the "127.0.0.1:port" of the front of the named tunnel (an entry's
  // Tunnel, "" for the one tunnel of a run); empty while there is none.
  std::function<std::string(const std::string& tunnel)> frontAddress;
  std::chrono::milliseconds timeout = kReplayTimeout;
};

// ServeReplay answers the route for the entry id; r is the inspector's request.
httpext::Task<httpext::NormalResponse> ServeReplay(const ReplayTarget& target, const std::string& id,
                                                   httpext::Request& r);

}  // namespace lumo::inspector
