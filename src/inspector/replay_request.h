// BuildReplayRequest makes the HTTP/1.1 request that sends a recorded request again, with a
// replay's changes applied, ready to write to the front. It goes through the whole front, so
// the replay meets the same handlers (and is recorded) as any visitor's request.
//
// What is not taken from the record: the Host (the front's own address), the request id (a
// fresh one, so that the new entry can be found), the length and framing fields (worked out
// from the body), and the hop-by-hop fields, as the request is sent on a connection of its
// own that closes after it.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "httpext/request_history.h"
#include "inspector/replay_changes.h"

namespace lumo::inspector {

struct ReplayRequest {
  std::string method;
  std::string target;  // escaped path and query: "/a%20b?x=1"
  std::string body;
  httpext::HeaderMap header;

  // Wire gives the request's bytes for the given Host.
  [[nodiscard]] std::string Wire(std::string_view host) const;
};

inline constexpr std::string_view kErrBodyNotKept = "body-not-kept";

// BuildReplayRequest fails with the kind kErrBodyNotKept when the recorded body was not kept
// and the changes bring none.
[[nodiscard]] core::Result<ReplayRequest> BuildReplayRequest(const httpext::Entry& entry, const ReplayChanges& changes,
                                                             std::string_view requestID);

// EscapePath percent-encodes a decoded path for a request target; EscapeQuery encodes only
// what a request target cannot carry (spaces, '#', non-ASCII), leaving a raw query as it is.
[[nodiscard]] std::string EscapePath(std::string_view path);
[[nodiscard]] std::string EscapeQuery(std::string_view query);

}  // namespace lumo::inspector
