// BodyCapture keeps a copy of a body that streams past the request history, up to
// kMaxCapturedBodyBytes; past the bound it drops what it held and only counts, so a large
// upload or download costs the history nothing but its size. CapturingBodyReader applies it
// to a request body as the chain reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "httpext/request.h"

namespace lumo::httpext {

// A body up to this size is kept whole: enough for any page or API answer a person reads.
inline constexpr std::size_t kMaxCapturedBodyBytes = std::size_t{1} << 20;

class BodyCapture {
 public:
  explicit BodyCapture(std::size_t maxBytes = kMaxCapturedBodyBytes) : maxBytes_(maxBytes) {}

  void Append(std::string_view bytes);
  // Stop drops what was kept; the body will be recorded as skipped.
  void Stop();
  [[nodiscard]] std::int64_t Size() const { return static_cast<std::int64_t>(size_); }
  // Take gives the body, or nothing when it was not kept whole.
  [[nodiscard]] std::optional<std::string> Take();

 private:
  std::size_t maxBytes_;
  std::string body_;
  std::uint64_t size_ = 0;
  bool capturing_ = true;
};

// CapturingBodyReader reads through to inner and captures what passes. The body counts as
// seen whole once inner reported its end or the announced length has passed (a reader that
// knows the length need not ask for the end): a handler that refused without reading leaves
// it unseen.
class CapturingBodyReader final : public BodyReader {
 public:
  CapturingBodyReader(std::shared_ptr<BodyReader> inner, std::int64_t contentLength);
  Task<core::Result<std::size_t>> Read(std::span<char> out) override;

  [[nodiscard]] bool SeenWhole() const {
    return ended_ || (contentLength_ >= 0 && capture_.Size() == contentLength_);
  }
  [[nodiscard]] BodyCapture& Capture() { return capture_; }

 private:
  std::shared_ptr<BodyReader> inner_;
  BodyCapture capture_;
  std::int64_t contentLength_;  // -1 when unknown
  bool ended_ = false;
};

}  // namespace lumo::httpext
