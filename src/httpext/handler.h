// Handler is one step of a request's way: it answers the request or hands it to the next
// step. A failed Status means "abort this response": the server closes the connection
// without completing the answer (a backend broke off in the middle of a body).
#pragma once

#include "core/error.h"
#include "httpext/request.h"
#include "httpext/response_writer.h"
#include "httpext/task.h"

namespace lumo::httpext {

class Handler {
 public:
  virtual ~Handler() = default;
  virtual Task<core::Status> ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

}  // namespace lumo::httpext
