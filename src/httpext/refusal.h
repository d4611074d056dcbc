// The plain-text refusal every front handler answers with when it turns a request away:
// the status, a text/plain body holding its reason phrase and a line feed, and nosniff.
#pragma once

#include "httpext/response_writer.h"

namespace lumo::httpext {

Task<core::Status> RefusePlainText(ResponseWriter& w, int status);

// Refuse is RefusePlainText as a handler's whole answer: a failed write of the refusal is not
// the handler's failure (the server finds the connection broken anyway). Handlers that only
// decide, then refuse or pass the request on, return this or the next handler's task without
// a coroutine frame of their own.
Task<core::Status> Refuse(ResponseWriter& w, int status);

}  // namespace lumo::httpext
