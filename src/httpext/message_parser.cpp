#include "httpext/message_parser.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include <boost/beast/http/error.hpp>

#include "httpext/common_names.h"

namespace lumo::httpext {
namespace {

using error_code = boost::system::error_code;
namespace http = boost::beast::http;

// Byte classes of RFC 9110 and 9112 beside tokens (header_map.h): field-value characters
// (also reason phrases and chunk extensions) and request-target characters.
constexpr std::uint8_t kValue = 1, kTarget = 2;
constexpr std::array<std::uint8_t, 256> kClasses = [] {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0x21; c < 0x7f; ++c) table[c] = kValue | kTarget;
  for (int c = 0x80; c < 0x100; ++c) table[c] = kValue | kTarget;
  table[' '] = table['\t'] = kValue;
  return table;
}();

bool AllOf(std::string_view s, std::uint8_t cls) {
  return std::all_of(s.begin(), s.end(), [cls](char c) { return (kClasses[static_cast<unsigned char>(c)] & cls) != 0; });
}

// IsFieldValue is AllOf(s, kValue), eight bytes at a time: values are most of a head's bytes.
// A byte fails only below 0x20 (tab aside) or at 0x7f; a word with neither passes whole.
bool IsFieldValue(std::string_view s) {
  constexpr std::uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    const std::uint64_t below20 = (w - kOnes * 0x20) & ~w & kHighs;
    const std::uint64_t x = w ^ (kOnes * 0x7f);
    const std::uint64_t is7f = (x - kOnes) & ~x & kHighs;
    if ((below20 | is7f) != 0) break;  // look byte by byte from here (a tab, or a fault)
  }
  return AllOf(s.substr(i), kValue);
}

// SplitFieldLine reads "Name: value" (heads and trailers alike) into the name's canonical
// form (a common name's own, or one written to scratch), its entry among the common names if
// any, and the trimmed, checked value.
error_code SplitFieldLine(std::string_view line, std::string& scratch, std::string_view& name,
                          const CommonName*& common, std::string_view& value) {
  // A line that starts with a blank continues the one before (obsolete folding): refused.
  if (line.front() == ' ' || line.front() == '\t') return http::error::bad_obs_fold;
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return http::error::bad_field;
  // A name sent as it is commonly spelled needs neither checking nor working out.
  common = FindCommonName(line.substr(0, colon));
  if (common == nullptr) {
    if (colon == 0 || CanonicalTokenPrefix(line.substr(0, colon), scratch) != colon) return http::error::bad_field;
    common = FindCommonName(scratch);
  }
  name = common != nullptr ? common->name : std::string_view(scratch);
  value = TrimOWS(line.substr(colon + 1));
  if (!IsFieldValue(value)) return http::error::bad_value;
  return {};
}

// ParseDecimal reads 1*DIGIT without overflow.
std::optional<std::uint64_t> ParseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned d = static_cast<unsigned>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// ParseVersion reads "HTTP/1.1" into 11.
std::optional<unsigned> ParseVersion(std::string_view s) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (s.size() != 8 || !s.starts_with("HTTP/") || !digit(s[5]) || s[6] != '.' || !digit(s[7])) return std::nullopt;
  return static_cast<unsigned>((s[5] - '0') * 10 + (s[7] - '0'));
}

// The longest chunk-size line taken (size and extensions): bounded, as extensions are free text.
constexpr std::size_t kMaxChunkLine = 4096;

}  // namespace

std::optional<std::uint64_t> MessageParserBase::content_length() const {
  if (!hasLength_) return std::nullopt;
  return length_;
}

bool MessageParserBase::keep_alive() const {
  if (toEnd_ || close_) return false;
  return version >= 11 || keepAliveAsked_;
}

std::size_t MessageParserBase::put(boost::asio::const_buffer input, error_code& ec) {
  ec = {};
  const char* p = static_cast<const char*>(input.data());
  if (state_ == State::kHead) return PutHead(p, input.size(), ec);
  return PutBody(p, input.size(), ec);
}

void MessageParserBase::put_eof(error_code& ec) {
  ec = {};
  if (state_ == State::kBodyToEnd) {
    state_ = State::kComplete;
  } else if (state_ != State::kComplete) {
    ec = http::error::partial_message;
  }
}

std::size_t MessageParserBase::PutHead(const char* p, std::size_t n, error_code& ec) {
  if (n > 0) gotSome_ = true;
  if (n < scanned_) {  // the bytes of the last call were not passed again
    ec = http::error::stale_parser;
    return 0;
  }
  // Each line is parsed once, when its end arrives; the head is used only once complete.
  while (true) {
    const std::size_t limit = std::min<std::size_t>(n, headerLimit_);
    const void* found = scanned_ < limit ? std::memchr(p + scanned_, '\n', limit - scanned_) : nullptr;
    if (found == nullptr) {
      scanned_ = std::max(scanned_, limit);
      ec = n >= headerLimit_ ? error_code(http::error::header_limit) : error_code(http::error::need_more);
      return 0;
    }
    const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(found) - p);
    if (end == lineStart_ || p[end - 1] != '\r') {
      ec = http::error::bad_line_ending;
      return 0;
    }
    const std::string_view line(p + lineStart_, end - 1 - lineStart_);
    const bool first = lineStart_ == 0;
    scanned_ = lineStart_ = end + 1;
    if (first) {
      ec = ParseStartLine(line);
    } else if (line.empty()) {
      ec = FinishHead();
      return ec ? 0 : end + 1;
    } else {
      ec = ParseField(line);
    }
    if (ec) return 0;
  }
}

MessageParserBase::error_code MessageParserBase::ParseStartLine(std::string_view line) {
  if (isRequest_) {
    const auto sp = line.find(' ');
    method = line.substr(0, sp);
    if (sp == 0 || sp == std::string_view::npos || !ValidHeaderFieldName(method)) return http::error::bad_method;
    line.remove_prefix(sp + 1);
    const auto sp2 = line.find(' ');
    target = line.substr(0, sp2);
    if (sp2 == 0 || sp2 == std::string_view::npos || !AllOf(target, kTarget)) return http::error::bad_target;
    const auto v = ParseVersion(line.substr(sp2 + 1));
    if (!v) return http::error::bad_version;
    version = *v;
    return {};
  }
  // HTTP-version SP 3DIGIT SP reason-phrase; the blank and reason are often left out.
  const auto v = ParseVersion(line.substr(0, 8));
  if (!v || line.size() < 9 || line[8] != ' ') return http::error::bad_version;
  version = *v;
  const std::string_view code = line.substr(9, 3);
  if (code.size() != 3 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return http::error::bad_status;
  }
  status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  const std::string_view rest = line.substr(12);
  if (!rest.empty() && (rest.front() != ' ' || !IsFieldValue(rest))) return http::error::bad_reason;
  return {};
}

MessageParserBase::error_code MessageParserBase::ParseField(std::string_view line) {
  std::string_view name;
  const CommonName* common = nullptr;
  std::string_view value;
  if (auto ec = SplitFieldLine(line, nameScratch_, name, common, value)) return ec;
  if (common != nullptr && common->framing != Framing::kNone) {
    if (auto ec = NoteFraming(common->framing, value)) return ec;
  }
  // Most heads name each field once: a name whose hash is new is not searched for.
  const std::uint64_t bit = std::uint64_t{1} << ((name.size() * 7 + static_cast<unsigned char>(name.back())) & 63);
  const bool absent = (namesSeen_ & bit) == 0;
  namesSeen_ |= bit;
  header.AddCanonical(name, value, absent,
                      common != nullptr ? HeaderMap::NameBytes::kStatic : HeaderMap::NameBytes::kCopy);
  return {};
}

// NoteFraming reads the fields that decide where the message ends and what follows it.
MessageParserBase::error_code MessageParserBase::NoteFraming(Framing framing, std::string_view value) {
  if (framing == Framing::kLength) {
    if (codingSeen_) return http::error::bad_content_length;
    // A list of equal lengths, as some senders merge repeated fields, is one length.
    while (true) {
      const auto comma = value.find(',');
      const auto length = ParseDecimal(TrimOWS(value.substr(0, comma)));
      if (!length || (hasLength_ && *length != length_)) return http::error::bad_content_length;
      length_ = *length;
      hasLength_ = true;
      if (comma == std::string_view::npos) return {};
      value.remove_prefix(comma + 1);
    }
  }
  if (framing == Framing::kCoding) {
    if (hasLength_) return http::error::bad_transfer_encoding;
    codingSeen_ = true;
    const bool ok = ForEachListElement(value, [&](std::string_view coding) {
      if (chunked_) return false;  // nothing may follow chunked
      chunked_ = EqualFold(coding, "chunked");
      return true;
    });
    if (!ok) return http::error::bad_transfer_encoding;
    return {};
  }
  if (framing == Framing::kConnection) {
    ForEachListElement(value, [&](std::string_view option) {
      if (EqualFold(option, "close")) {
        close_ = true;
      } else if (EqualFold(option, "keep-alive")) {
        keepAliveAsked_ = true;
      } else if (EqualFold(option, "upgrade")) {
        upgradeAsked_ = true;
      } else {
        namesFields_ = true;
      }
      return true;
    });
  }
  return {};
}

MessageParserBase::error_code MessageParserBase::FinishHead() {
  // A request whose length cannot be known is refused; an answer then runs to the end.
  if (isRequest_ && codingSeen_ && !chunked_) return http::error::bad_transfer_encoding;
  const bool noBody = skipBody_ || (!isRequest_ && (status / 100 == 1 || status == 204 || status == 304));
  if (noBody) {
    state_ = State::kComplete;
  } else if (chunked_) {
    state_ = State::kChunkSize;
  } else if (hasLength_) {
    if (length_ > bodyLimit_) return http::error::body_limit;
    remaining_ = length_;
    state_ = length_ > 0 ? State::kBody : State::kComplete;
  } else if (isRequest_) {
    state_ = State::kComplete;
  } else {
    toEnd_ = true;
    state_ = State::kBodyToEnd;
  }
  return {};
}

MessageParserBase::error_code MessageParserBase::ParseChunkSize(std::string_view line) {
  std::size_t digits = 0;
  std::uint64_t size = 0;
  for (; digits < line.size(); ++digits) {
    const char c = line[digits];
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) break;
    if (size >> 60 != 0) return http::error::bad_chunk;  // would overflow
    size = size << 4 | static_cast<unsigned>(d);
  }
  if (digits == 0) return http::error::bad_chunk;
  // Extensions (";name=value") are allowed and ignored.
  const std::string_view ext = TrimOWS(line.substr(digits));
  if (!ext.empty() && (ext.front() != ';' || !IsFieldValue(ext))) return http::error::bad_chunk_extension;
  if (size > bodyLimit_ - std::min(bodyLimit_, chunkTotal_)) return http::error::body_limit;
  chunkTotal_ += size;
  remaining_ = size;
  state_ = size == 0 ? State::kTrailers : State::kChunkData;
  return {};
}

std::size_t MessageParserBase::DirectBodyRoom() const {
  switch (state_) {
    case State::kBodyToEnd:
      return bodySize;
    case State::kBody:
    case State::kChunkData:
      return static_cast<std::size_t>(std::min<std::uint64_t>(bodySize, remaining_));
    default:
      return 0;
  }
}

void MessageParserBase::TookDirect(std::size_t n) { Advance(std::min(n, DirectBodyRoom())); }

void MessageParserBase::Advance(std::size_t n) {
  bodyData += n;
  bodySize -= n;
  if (state_ == State::kBodyToEnd) return;
  remaining_ -= n;
  if (remaining_ == 0) state_ = state_ == State::kBody ? State::kComplete : State::kChunkEnd;
}

std::size_t MessageParserBase::PutBody(const char* p, std::size_t n, error_code& ec) {
  std::size_t used = 0;
  bool delivered = false;
  // Out of input: the caller goes on reading, unless it has body bytes to pass on first.
  const auto outOfInput = [&] {
    if (!delivered) ec = http::error::need_more;
    return used;
  };
  // line finds the next CRLF-ended line within max bytes; nothing when it has not arrived.
  const auto line = [&](std::size_t max, error_code& lineEc) -> std::optional<std::string_view> {
    const std::size_t avail = std::min(n - used, max);
    const void* found = std::memchr(p + used, '\n', avail);
    if (found == nullptr) {
      if (n - used >= max) lineEc = state_ == State::kTrailers ? http::error::header_limit : http::error::bad_chunk;
      return std::nullopt;
    }
    const std::size_t length = static_cast<std::size_t>(static_cast<const char*>(found) - (p + used));
    if (length == 0 || p[used + length - 1] != '\r') {
      lineEc = http::error::bad_line_ending;
      return std::nullopt;
    }
    const std::string_view text(p + used, length - 1);
    used += length + 1;
    return text;
  };
  while (true) {
    switch (state_) {
      case State::kHead:
      case State::kComplete:
        return used;
      case State::kBody:
      case State::kBodyToEnd:
      case State::kChunkData: {
        const std::size_t avail = n - used;
        if (avail == 0) return outOfInput();
        const std::size_t want = state_ == State::kBodyToEnd ? avail : static_cast<std::size_t>(std::min<std::uint64_t>(avail, remaining_));
        const std::size_t took = std::min(want, bodySize);
        if (took > 0) {
          std::memcpy(bodyData, p + used, took);
          used += took;
          delivered = true;
        }
        Advance(took);
        if (took < want) {
          ec = http::error::need_buffer;
          return used;
        }
        break;
      }
      case State::kChunkEnd:
        if (n - used < 2) return outOfInput();
        if (p[used] != '\r' || p[used + 1] != '\n') {
          ec = http::error::bad_chunk;
          return used;
        }
        used += 2;
        state_ = State::kChunkSize;
        break;
      case State::kChunkSize: {
        const auto text = line(kMaxChunkLine, ec);
        if (ec) return used;
        if (!text) return outOfInput();
        if ((ec = ParseChunkSize(*text))) return used;
        break;
      }
      case State::kTrailers: {
        // Trailer fields are checked and dropped: nothing after the body reaches a handler.
        const std::size_t left = headerLimit_ > trailerBytes_ ? headerLimit_ - trailerBytes_ : 0;
        const std::size_t before = used;
        const auto text = line(left, ec);
        if (ec) return used;
        if (!text) return outOfInput();
        trailerBytes_ += used - before;
        if (text->empty()) {
          state_ = State::kComplete;
          break;
        }
        std::string_view name;
        const CommonName* common = nullptr;
        std::string_view value;
        if ((ec = SplitFieldLine(*text, nameScratch_, name, common, value))) return used;
        break;
      }
    }
  }
}

}  // namespace lumo::httpext
