/*
 * Merges a recorded request with a replay's changes and lays the result out as HTTP/1.1 bytes.
 * BuildReplayRequest settles the body first, since that step can fail and its size later gives
 * Content-Length, then builds the target through the escapers, then the headers. Wire only joins
 * what was built and adds the Host line.
 */
#include "inspector/replay_request.h"

#include <array>

#include <fmt/format.h>

#include "httpext/hop_by_hop.h"

namespace lumo::inspector {
namespace {

constexpr std::string_view kHex = "0123456789ABCDEF";

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// RFC 3986 pchar without '%', which a decoded path holds only as itself.
bool KeepInPath(unsigned char c) {
  // '?' and '#' are escaped as well, since either would end the path: "/a?b" becomes "/a%3Fb".
  return IsUnreserved(c) || std::string_view("/:@!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}

// '%' is kept, so an already encoded "x=%20" is not encoded twice; CR and LF, which would break
// the request line, become %0D and %0A.
bool KeepInQuery(unsigned char c) { return c > 0x20 && c < 0x7f && c != '#'; }

template <class Keep>
std::string Escape(std::string_view text, Keep keep) {
  std::string out;
  out.reserve(text.size());
  // Bytes are read as unsigned so that the shift gives an index from 0 to 15: 0xC3 becomes "%C3",
  // where a negative char would index outside kHex.
  for (unsigned char c : text) {
    if (keep(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

bool MethodTakesNoBody(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "DELETE" || method == "OPTIONS" || method == "TRACE";
}

}  // namespace

std::string EscapePath(std::string_view path) { return Escape(path, KeepInPath); }
std::string EscapeQuery(std::string_view query) { return Escape(query, KeepInQuery); }

core::Result<ReplayRequest> BuildReplayRequest(const httpext::Entry& entry, const ReplayChanges& changes,
                                               std::string_view requestID) {
  const auto& recorded = entry.Request;
  ReplayRequest out;
  // An empty body in the changes still counts as given, so it also works when the recorded one was
  // not kept.
  if (changes.body) {
    out.body = *changes.body;
  } else if (!recorded.BodyKept) {
    return core::Fail(fmt::format("the recorded request body ({} bytes) was not kept, so it cannot be sent again "
                                  "unchanged: give the body to send",
                                  recorded.BodySize),
                      kErrBodyNotKept);
  } else {
    out.body = recorded.Body;
  }
  out.method = changes.method.value_or(std::string(recorded.Method));
  out.target = EscapePath(changes.path ? std::string_view(*changes.path) : recorded.Path);
  const std::string query = EscapeQuery(changes.query ? std::string_view(*changes.query) : recorded.Query);
  if (!query.empty()) out.target += "?" + query;

  out.header = changes.headers ? *changes.headers : recorded.Headers.ToMap();
  httpext::RemoveHopByHop(out.header);
  out.header.DelIf([](std::string_view name) {
    for (std::string_view drop : {"Host", "Content-Length", "Transfer-Encoding", "Expect", "X-Request-Id"}) {
      if (httpext::EqualFold(name, drop)) return true;
    }
    return false;
  });
  // Set after the removal above, which would otherwise drop it too.
  out.header.Set("X-Request-ID", requestID);
  // A POST without a body still gets "Content-Length: 0"; a GET gets the field only when it has a
  // body.
  if (!out.body.empty() || !MethodTakesNoBody(out.method)) {
    out.header.Set("Content-Length", std::to_string(out.body.size()));
  }
  out.header.Set("Connection", "close");
  return out;
}

std::string ReplayRequest::Wire(std::string_view host) const {
  std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", method, target, host);
  for (const auto& field : header.Fields()) {
    for (const auto& value : field.values) {
      out.append(field.name).append(": ").append(value).append("\r\n");
    }
  }
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace lumo::inspector
