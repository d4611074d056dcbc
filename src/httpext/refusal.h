// The plain-text refusal every front handler answers with when it turns a request away:
// the status, a text/plain body holding its reason phrase and a line feed, and nosniff.
#pragma once

#include "httpext/response_writer.h"

namespace lumo::httpext {

Task<core::Status> RefusePlainText(ResponseWriter& w, int status);

}  // namespace lumo::httpext
