// Input: one control byte, then the bytes of an HTTP/1 message as they arrive. The control
// byte picks a request or an answer, the size of each arrival and the body room per call.
// Answers are read both as to GET and as to HEAD (no body whatever the head says).
// The message must parse the same whether it arrives whole or in pieces, and whatever is
// taken must be well formed: canonical token names, values without line breaks, a body no
// longer than its length.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/error.hpp>

#include "httpext/message_parser.h"

namespace {

namespace http = boost::beast::http;

struct Outcome {
  bool failed = false;  // an error other than running out of input or room
  bool done = false;
  std::vector<std::pair<std::string, std::vector<std::string>>> fields;
  std::string body;
  std::size_t used = 0;
};

template <bool isRequest>
Outcome Parse(std::string_view input, std::size_t step, std::size_t room, bool skip) {
  lumo::httpext::MessageParser<isRequest> p;
  p.header_limit(4096);
  p.body_limit(1 << 20);
  p.skip(skip);
  Outcome out;
  std::string buffer;
  std::size_t sent = 0;
  bool starved = true;
  // Each round either takes bytes, fills room, or adds input, so the loop ends.
  for (std::size_t rounds = 0; rounds < 4 * input.size() + 16; ++rounds) {
    if (starved) {
      if (sent == input.size()) break;
      const std::size_t n = std::min(step, input.size() - sent);
      buffer.append(input.substr(sent, n));
      sent += n;
    }
    std::string chunk(room, '\0');
    p.bodyData = chunk.data();
    p.bodySize = chunk.size();
    boost::system::error_code ec;
    const std::size_t used = p.put(boost::asio::buffer(buffer), ec);
    if (used > buffer.size() || p.bodySize > room) std::abort();
    out.body.append(chunk.data(), room - p.bodySize);
    buffer.erase(0, used);
    out.used += used;
    starved = ec == http::error::need_more || (!ec && used == 0 && room - p.bodySize == 0);
    if (ec && ec != http::error::need_more && ec != http::error::need_buffer) {
      out.failed = true;
      return out;
    }
    if (p.is_done()) break;
  }
  out.done = p.is_done();
  if (out.done) {
    for (const auto& f : p.header.Fields()) {
      if (lumo::httpext::CanonicalHeaderKey(f.name) != f.name || !lumo::httpext::ValidHeaderFieldName(f.name)) std::abort();
      for (const auto& v : f.values) {
        if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) std::abort();
      }
      out.fields.emplace_back(f.name, std::vector<std::string>(f.values.begin(), f.values.end()));
    }
    if (const auto length = p.content_length(); length && !p.chunked() && out.body.size() > *length) std::abort();
    // An answer to HEAD ends with its head: whatever follows is not its body.
    if (skip && !out.body.empty()) std::abort();
  }
  return out;
}

template <bool isRequest>
void Check(std::string_view input, std::size_t step, std::size_t room, bool skip = false) {
  const Outcome whole = Parse<isRequest>(input, input.size() + 1, input.size() + 1, skip);
  const Outcome pieces = Parse<isRequest>(input, step, room, skip);
  if (whole.failed != pieces.failed || whole.done != pieces.done) std::abort();
  if (whole.done && (whole.fields != pieces.fields || whole.body != pieces.body || whole.used != pieces.used)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t step = 1 + (control >> 1 & 7);
  const std::size_t room = 1 + (control >> 4);
  if ((control & 1) != 0) {
    Check<true>(input, step, room);
  } else {
    Check<false>(input, step, room);
    Check<false>(input, step, room, /*skip=*/true);
  }
  return 0;
}
