// MessageParser reads one HTTP/1 message from bytes handed in as they arrive: the head's
// fields go straight into a HeaderMap under their canonical names, the body into room the
// caller lends before each call. It keeps the calling contract of Beast's basic_parser (the
// same operations and error codes), so the socket loops drive either.
//
// Written here rather than taken from Beast because every proxied request is parsed twice
// (the visitor's request and the local service's answer), and Beast's parser walked each
// head byte by byte through a name table of its own: a third of the front's work per request.
//
// Framing is strict where leniency lets two readers disagree on where a message ends:
// conflicting or malformed Content-Length, Transfer-Encoding beside Content-Length, a coding
// after "chunked", a request whose last coding is not "chunked", folded lines, bare CR or LF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include "httpext/common_names.h"
#include "httpext/header_map.h"

namespace lumo::httpext {

class MessageParserBase {
 public:
  using error_code = boost::system::error_code;

  std::string method;    // requests
  std::string target;    // requests, as received
  int status = 0;        // responses
  unsigned version = 0;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  HeaderMap header;
  // Body bytes land here; both advance as they do. Without room, parsing stops with
  // error::need_buffer.
  char* bodyData = nullptr;
  std::size_t bodySize = 0;

  // put parses what it can of input and gives the count of bytes it used. Until the head is
  // complete it uses none and asks for more (error::need_more); each call must then pass the
  // bytes of the last one again, followed by new ones. It stops once the head is complete,
  // and in the body once it has handed out bytes, run out of room, or reached the end.
  std::size_t put(boost::asio::const_buffer input, error_code& ec);
  // put_eof tells the parser that the stream has ended: the end of a body read to the end of
  // the stream, and error::partial_message anywhere else before the message is complete.
  void put_eof(error_code& ec);

  // DirectBodyRoom is how many bytes a caller may read from the stream straight into
  // bodyData instead of passing them to put: the room left, within what the framing still
  // holds as plain body bytes. 0 in the head, in a chunk's framing, in trailers and at the end,
  // where bytes must go through put. TookDirect accounts bytes so read.
  [[nodiscard]] std::size_t DirectBodyRoom() const;
  void TookDirect(std::size_t n);

  void header_limit(std::uint32_t bytes) { headerLimit_ = bytes; }
  void body_limit(std::uint64_t bytes) { bodyLimit_ = bytes; }
  // skip(true) says the message has no body whatever its head says (the answer to HEAD).
  void skip(bool on) { skipBody_ = on; }

  [[nodiscard]] bool got_some() const { return gotSome_; }
  [[nodiscard]] bool is_header_done() const { return state_ != State::kHead; }
  [[nodiscard]] bool is_done() const { return state_ == State::kComplete; }
  [[nodiscard]] bool chunked() const { return chunked_; }
  [[nodiscard]] std::optional<std::uint64_t> content_length() const;
  // keep_alive is true when the connection may carry another message after this one.
  [[nodiscard]] bool keep_alive() const;
  // upgrade_asked is true when Connection lists "upgrade" (a protocol switch, if an Upgrade
  // field names one).
  [[nodiscard]] bool upgrade_asked() const { return upgradeAsked_; }
  // names_fields is true when Connection lists options other than close, keep-alive and
  // upgrade: names of fields meant for this hop only.
  [[nodiscard]] bool names_fields() const { return namesFields_; }

 protected:
  explicit MessageParserBase(bool isRequest) : isRequest_(isRequest) {}

 private:
  enum class State : std::uint8_t { kHead, kBody, kBodyToEnd, kChunkSize, kChunkData, kChunkEnd, kTrailers, kComplete };

  std::size_t PutHead(const char* p, std::size_t n, error_code& ec);
  std::size_t PutBody(const char* p, std::size_t n, error_code& ec);
  // Advance moves past n body bytes delivered into bodyData, ending the body or chunk they finish.
  void Advance(std::size_t n);
  error_code ParseStartLine(std::string_view line);
  error_code ParseField(std::string_view line);
  error_code NoteFraming(Framing framing, std::string_view value);
  error_code FinishHead();
  error_code ParseChunkSize(std::string_view line);

  bool isRequest_;
  State state_ = State::kHead;
  bool gotSome_ = false;
  bool skipBody_ = false;
  bool hasLength_ = false;
  bool chunked_ = false;
  bool codingSeen_ = false;  // a Transfer-Encoding field, chunked or not
  bool close_ = false;
  bool keepAliveAsked_ = false;
  bool upgradeAsked_ = false;
  bool namesFields_ = false;
  bool toEnd_ = false;  // the body runs to the end of the stream
  std::uint32_t headerLimit_ = 8 * 1024;
  std::uint64_t bodyLimit_ = 8 * 1024 * 1024;
  std::uint64_t length_ = 0;     // Content-Length
  std::uint64_t remaining_ = 0;  // of the body or the current chunk
  std::uint64_t chunkTotal_ = 0;
  std::size_t scanned_ = 0;    // head bytes already split into lines
  std::size_t lineStart_ = 0;  // where the head's unfinished line starts
  std::size_t trailerBytes_ = 0;
  std::uint64_t namesSeen_ = 0;  // a small hash set of field names, to skip most searches
  std::string nameScratch_;      // the canonical form of a name that is not a common one
};

template <bool isRequest>
class MessageParser final : public MessageParserBase {
 public:
  MessageParser() : MessageParserBase(isRequest) {}
};

}  // namespace lumo::httpext
