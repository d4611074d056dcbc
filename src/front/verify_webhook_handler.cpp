#include "front/verify_webhook_handler.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "front/secret_compare.h"
#include "httpext/refusal.h"

namespace lumo::front {
namespace {

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string HMACSHA256Hex(std::string_view secret, std::string_view body) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest, &size);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

httpext::Task<core::Status> VerifyWebhookHandler::ServeHTTP(httpext::ResponseWriter& w, httpext::Request& r) {
  const std::string provider = AsciiLower(Provider);
  bool verified = false;
  if (provider == "github" || provider == "sentry") {
    auto body = co_await r.ReadBody(kMaxWebhookBodyBytes);
    if (!body) {
      const int status = body.error().Is(httpext::kErrTooLarge) ? 413 : 400;
      (void)co_await httpext::RefusePlainText(w, status);
      co_return core::Status{};
    }
    const std::string digest = HMACSHA256Hex(Secret, *body);
    if (provider == "github") {
      verified = SecretEqual(r.header.Get("X-Hub-Signature-256"), "sha256=" + digest);
    } else {
      verified = SecretEqual(r.header.Get("Sentry-Hook-Signature"), digest);
    }
    r.contentLength = static_cast<std::int64_t>(body->size());
    r.body = std::make_shared<httpext::MemoryBodyReader>(std::move(*body));
  } else if (provider == "gitlab") {
    verified = r.header.Has("X-Gitlab-Token") && SecretEqual(r.header.Get("X-Gitlab-Token"), Secret);
  }
  if (verified) co_return co_await Next->ServeHTTP(w, r);
  (void)co_await httpext::RefusePlainText(w, 401);
  co_return core::Status{};
}

}  // namespace lumo::front
