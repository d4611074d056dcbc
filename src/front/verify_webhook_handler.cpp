#include "front/verify_webhook_handler.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "front/secret_compare.h"
#include "httpext/refusal.h"

namespace lumo::front {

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

namespace {

// VerifyBody checks a signature over the whole body, which it reads (bounded) and hands on
// in memory.
httpext::Task<core::Status> VerifyBody(httpext::Handler& next, bool github, const std::string& secret,
                                       httpext::ResponseWriter& w, httpext::Request& r) {
  auto body = co_await r.ReadBody(kMaxWebhookBodyBytes);
  if (!body) co_return co_await httpext::Refuse(w, body.error().Is(httpext::kErrTooLarge) ? 413 : 400);
  const std::string digest = HMACSHA256Hex(secret, *body);
  bool verified = false;
  if (github) {
    verified = SecretEqual(r.header.Get("X-Hub-Signature-256"), "sha256=" + digest);
  } else {
    verified = SecretEqual(r.header.Get("Sentry-Hook-Signature"), digest);
  }
  r.contentLength = static_cast<std::int64_t>(body->size());
  r.body = std::make_shared<httpext::MemoryBodyReader>(std::move(*body));
  if (verified) co_return co_await next.ServeHTTP(w, r);
  co_return co_await httpext::Refuse(w, 401);
}

}  // namespace

httpext::Task<core::Status> VerifyWebhookHandler::ServeHTTP(httpext::ResponseWriter& w, httpext::Request& r) {
  // Anyone can sign with an empty key or send an empty token: such a secret proves nothing.
  if (Secret.empty()) return httpext::Refuse(w, 401);
  const bool github = httpext::EqualFold(Provider, "github");
  if (github || httpext::EqualFold(Provider, "sentry")) return VerifyBody(*Next, github, Secret, w, r);
  // A token needs no body: decided here, without a coroutine frame of its own.
  const auto* token = r.header.Values("X-Gitlab-Token");
  const bool verified = httpext::EqualFold(Provider, "gitlab") && token != nullptr && !token->empty() &&
                        SecretEqual(token->front(), Secret);
  if (verified) return Next->ServeHTTP(w, r);
  return httpext::Refuse(w, 401);
}

}  // namespace lumo::front
