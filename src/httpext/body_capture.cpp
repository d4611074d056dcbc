/*
 * Counts the bytes that pass and keeps a copy until the bound is crossed or Stop is called, which
 * ends copying for good.
 */
#include "httpext/body_capture.h"

namespace lumo::httpext {

void BodyCapture::Append(std::string_view bytes) {
  size_ += bytes.size();
  if (!capturing_) return;
  if (body_.size() + bytes.size() > maxBytes_) {
    Stop();
    return;
  }
  body_.append(bytes);
}

void BodyCapture::Stop() {
  capturing_ = false;
  // Swapping with a temporary releases the buffer; clear() would keep its capacity.
  std::string().swap(body_);
}

std::optional<std::string> BodyCapture::Take() {
  if (!capturing_) return std::nullopt;
  return std::move(body_);
}

CapturingBodyReader::CapturingBodyReader(std::shared_ptr<BodyReader> inner, std::int64_t contentLength)
    : inner_(std::move(inner)), contentLength_(contentLength) {}

Task<core::Result<std::size_t>> CapturingBodyReader::Read(std::span<char> out) {
  auto n = co_await inner_->Read(out);
  if (!n) co_return n;
  // Zero bytes read into an empty buffer say nothing about the end.
  if (*n == 0 && !out.empty()) ended_ = true;
  capture_.Append(std::string_view(out.data(), *n));
  co_return n;
}

}  // namespace lumo::httpext
