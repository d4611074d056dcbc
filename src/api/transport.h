// One HTTP exchange as the API client sees it: a request, the answer's head, and its body
// streamed to a reader, so no body is ever held whole unless the reader decides to.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "api/header.h"
#include "core/error.h"

namespace lumo::api {

class CancelSignal;
class CookieJar;

// Error kinds that callers branch on (the retry decision, the run loop's shutdown).
inline constexpr std::string_view kErrCancelled = "api.cancelled";
inline constexpr std::string_view kErrUntrustedCertificate = "api.untrusted_certificate";
inline constexpr std::string_view kErrUnsupportedScheme = "api.unsupported_scheme";
inline constexpr std::string_view kErrRedirectLimit = "api.redirect_limit";
inline constexpr std::string_view kErrServer = "api.server_error";

struct Request {
  std::string method;
  std::string url;
  Header header;
  std::string body;  // sent when not empty
  std::shared_ptr<CookieJar> cookies;             // the client's store; none: no cookies
  std::shared_ptr<const CancelSignal> cancel;     // none: never cancelled
};

// Response is the head of an answer.
struct Response {
  int StatusCode = 0;
  Header Headers;
};

class ResponseReader {
 public:
  virtual ~ResponseReader() = default;
  // OnResponse is called once, when the final status line and headers have arrived.
  virtual void OnResponse(const Response& response) = 0;
  // OnBody receives the body in order; returning false stops reading and drops the
  // connection, which is not an error.
  virtual bool OnBody(std::string_view piece) = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // RoundTrip sends request and streams the answer into reader; it blocks until the answer
  // is read or abandoned. An error before OnResponse means no answer came; an error after it
  // means the body broke off. Safe for concurrent use.
  [[nodiscard]] virtual core::Status RoundTrip(const Request& request, ResponseReader& reader) = 0;
};

}  // namespace lumo::api
