// FieldsParser is an HTTP/1 parser that puts the header's fields straight into a HeaderMap,
// with no second copy in Beast's own field container, and the body into room the caller
// lends before each read, as Beast's buffer_body does. Framing (Content-Length, chunked,
// keep-alive, upgrades) and every limit stay Beast's.
//
// Include it only from sources: it pulls in Beast.
#pragma once

#include <algorithm>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

#include "httpext/header_map.h"

namespace lumo::httpext {

// The canonical name of a field Beast recognises, worked out once for all of them; "" for a
// field it does not know. Beast matches names without regard to case, and the canonical form
// depends only on the lowered name, so it equals the form of the name as received.
inline std::string_view KnownFieldName(boost::beast::http::field f) {
  namespace http = boost::beast::http;
  static const std::vector<std::string> names = [] {
    std::vector<std::string> all(static_cast<std::size_t>(http::field::xref) + 1);
    for (std::size_t i = 1; i < all.size(); ++i) {
      const auto text = http::to_string(static_cast<http::field>(i));
      all[i] = CanonicalHeaderKey(std::string_view(text.data(), text.size()));
    }
    return all;
  }();
  const auto i = static_cast<std::size_t>(f);
  return i < names.size() ? std::string_view(names[i]) : std::string_view();
}

template <bool isRequest>
class FieldsParser final : public boost::beast::http::basic_parser<isRequest> {
 public:
  std::string method;    // requests
  std::string target;    // requests, as received
  int status = 0;        // responses
  unsigned version = 0;  // 10 or 11
  HeaderMap header;
  // Body bytes land here; both advance as they do. Without room, parsing stops with
  // error::need_buffer.
  char* bodyData = nullptr;
  std::size_t bodySize = 0;

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  static std::string_view View(string_view s) { return {s.data(), s.size()}; }

  std::bitset<512> seen_;  // known fields met so far, by enumerator

  void on_request_impl(boost::beast::http::verb, string_view methodText, string_view targetText, int v,
                       error_code&) override {
    method = View(methodText);
    target = View(targetText);
    version = static_cast<unsigned>(v);
  }
  void on_response_impl(int code, string_view, int v, error_code&) override {
    status = code;
    version = static_cast<unsigned>(v);
  }
  void on_field_impl(boost::beast::http::field f, string_view name, string_view value, error_code&) override {
    if (const std::string_view known = KnownFieldName(f); !known.empty()) {
      // Each spelling of a known name maps to one enumerator, so a field first seen here
      // needs no search of the fields before it.
      const auto i = static_cast<std::size_t>(f);
      const bool absent = i < seen_.size() && !seen_[i];
      if (i < seen_.size()) seen_.set(i);
      header.AddCanonical(known, std::string(View(value)), absent);
    } else {
      header.Add(View(name), std::string(View(value)));
    }
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& ec) override { return Take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override { return Take(body, ec); }
  void on_finish_impl(error_code&) override {}

  std::size_t Take(string_view body, error_code& ec) {
    const std::size_t n = std::min(body.size(), bodySize);
    if (n > 0) std::memcpy(bodyData, body.data(), n);
    bodyData += n;
    bodySize -= n;
    if (n < body.size()) ec = boost::beast::http::error::need_buffer;
    return n;
  }
};

}  // namespace lumo::httpext
