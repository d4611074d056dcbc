/*
 * Builds requests under one base address, sends them through a replaceable transport and turns
 * each answer into a status or a decoded record. New constructs the client and runs the options,
 * which fill the headers, transport and cancel signal that later calls only read. newRequest
 * checks the method and URL and copies the headers and signal into a Request. DoRequest sends a
 * copy of it with the client's cookie jar attached, while an answerCollector takes in the head and
 * body, and only then chooses between transport error, server error and decoding.
 */
#include "api/client.h"

#include <cctype>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/cancel.h"
#include "api/cookie_jar.h"
#include "api/curl_transport.h"
#include "api/endpoint.h"
#include "api/retry_transport.h"
#include "api/server_error.h"
#include "build/version.h"

namespace lumo::api {
namespace {

// answerCollector keeps what DoRequest needs of an answer: the head, and the body when a
// target wants it or the status makes it an error text; anything else is dropped unread.
class answerCollector final : public ResponseReader {
 public:
  explicit answerCollector(bool wantBody) : wantBody_(wantBody) {}

  void OnResponse(const Response& response) override {
    response_ = response;
    // Decided from the head, so OnResponse must come before the first OnBody: keep_ starts false
    // and an earlier piece would be dropped.
    keep_ = wantBody_ || response.StatusCode < 200 || response.StatusCode > 299;
  }

  bool OnBody(std::string_view piece) override {
    if (!keep_) {
      // Unwanted bytes are still counted, so an endless body ends the transfer. overLimit_ stays
      // unset, and DoRequest reports success for a 2xx answer without a target either way.
      dropped_ += piece.size();
      return dropped_ <= kMaxResponseBodyBytes;
    }
    // body_ never grows past the limit, so the subtraction cannot wrap. With 6 bytes of room, a
    // piece of 10 adds its first 6 and stops the transfer; a piece of exactly 6 is accepted.
    if (piece.size() > kMaxResponseBodyBytes - body_.size()) {
      body_.append(piece.substr(0, kMaxResponseBodyBytes - body_.size()));
      overLimit_ = true;
      return false;
    }
    body_.append(piece);
    return true;
  }

  [[nodiscard]] const std::optional<Response>& Answer() const { return response_; }
  [[nodiscard]] const std::string& Body() const { return body_; }
  [[nodiscard]] bool OverLimit() const { return overLimit_; }

 private:
  bool wantBody_;
  bool keep_ = false;
  std::optional<Response> response_;
  std::string body_;
  std::size_t dropped_ = 0;
  bool overLimit_ = false;
};

// TitledMethod writes "GET" as "Get", the form transport errors start with.
std::string TitledMethod(std::string_view method) {
  std::string out(method);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The cast matters because std::toupper and std::tolower are undefined for negative char
    // values.
    const auto c = static_cast<unsigned char>(out[i]);
    out[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return out;
}

core::Status CheckURL(const std::string& url) {
  CURLU* parsed = curl_url();
  // The flag admits schemes this libcurl cannot transfer, so only the URL's form is judged here. A
  // URL without a scheme is refused, since no flag supplies a default.
  const CURLUcode code = curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  curl_url_cleanup(parsed);
  if (code != CURLUE_OK) return core::Fail(fmt::format("parse {:?}: {}", url, curl_url_strerror(code)));
  return {};
}

}  // namespace

std::string joinURLPath(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  while (path.starts_with('/')) path.remove_prefix(1);
  std::string out(base);
  out.push_back('/');
  out.append(path);
  return out;
}

core::Status checkResponse(const Response& response, std::string_view body) {
  if (response.StatusCode >= 200 && response.StatusCode <= 299) return {};
  auto value = core::ParseJsonValue(body, core::JsonRest::Refuse);
  ServerError serverError;
  // Only a decoded ServerError carries kErrServer; an error from the fallback below has the raw
  // body as its text and no such kind.
  if (value && DecodeJson(*value, serverError)) return core::Fail(serverError.Error(), kErrServer);
  return core::Fail(fmt::format("failed: {}", body));
}

// The four groups are declared first and so receive *this before endpoint_, transport_ and
// cookies_ exist. Their constructors may keep the reference but must not use the client yet.
Client::Client(std::string endpoint)
    : Connect(*this),
      Domain(*this),
      InternalCli(*this),
      System(*this),
      endpoint_(std::move(endpoint)),
      transport_(std::make_shared<CurlTransport>()),
      cookies_(std::make_shared<CookieJar>()) {}

Client::~Client() = default;

core::Result<std::unique_ptr<Client>> New(std::string_view endpoint, const std::vector<Option>& options) {
  // The constructor is private and New is a friend, which std::make_unique is not, hence the plain
  // new.
  std::unique_ptr<Client> client(new Client(endpoint.empty() ? std::string(kDefaultApiAddr) : std::string(endpoint)));
  for (const auto& option : options) option(*client);
  return client;
}

Option WithUserApiKey(std::string key) {
  return [key = std::move(key)](Client& client) { client.headers_.Set("Authentication", "Bearer " + key); };
}

Option WithUserToken(std::string token) {
  return [token = std::move(token)](Client& client) { client.headers_.Set("X-Lumo-User-Token", token); };
}

Option WithRetryTransport() {
  return [](Client& client) { client.transport_ = RetryTransport(); };
}

Option WithTransport(std::shared_ptr<Transport> transport) {
  // Shares one slot with WithRetryTransport, so whichever of the two options runs last wins.
  return [transport = std::move(transport)](Client& client) { client.transport_ = transport; };
}

Option WithCancel(std::shared_ptr<const CancelSignal> cancel) {
  return [cancel = std::move(cancel)](Client& client) { client.cancel_ = cancel; };
}

core::Result<Request> Client::NewRequest(std::string_view method, std::string_view path) const {
  return newRequest(method, path, std::nullopt);
}

core::Result<Request> Client::newRequest(std::string_view method, std::string_view path,
                                         std::optional<std::string> body) const {
  // HTTP methods and header names share the same token grammar, so one check serves both and keeps
  // spaces and line breaks out of the request line.
  if (!IsHeaderName(method)) return core::Fail(fmt::format("invalid method {:?}", method));
  Request request;
  request.method = std::string(method);
  request.url = joinURLPath(endpoint_, path);
  if (auto status = CheckURL(request.url); !status) return std::unexpected(status.error());

  // Moving the string out leaves the optional engaged, so the later test of body still adds the
  // Content-Type.
  if (body) request.body = std::move(*body) + "\n";
  request.header.Set("User-Agent", fmt::format("Lumo-Client/{}", build::Version));
  for (const auto& [name, values] : headers_) {
    for (const auto& value : values) request.header.Add(name, value);
  }
  if (body) request.header.Add("Content-Type", "application/json");
  request.cancel = cancel_;
  return request;
}

core::Status Client::DoRequest(const Request& request, const DecodeTarget& target, Response* response) const {
  // The caller's request is const and stays unchanged, so it can be sent again; the jar is
  // attached at this point for every request, however it was built.
  Request sent = request;
  sent.cookies = cookies_;
  answerCollector collector(static_cast<bool>(target));
  const core::Status status = transport_->RoundTrip(sent, collector);
  if (!collector.Answer()) {
    const core::Error& cause = status.error();
    return core::Fail(fmt::format("{} {:?}: {}", TitledMethod(request.method), request.url, cause.Text()), cause.Kind());
  }
  if (response != nullptr) *response = *collector.Answer();

  // From here a head exists and only the body can be incomplete. The transport's own error takes
  // precedence over the size message.
  std::optional<core::Error> bodyError;
  if (!status) {
    bodyError = status.error();
  } else if (collector.OverLimit()) {
    bodyError = core::Error(fmt::format("response body larger than {} MiB", kMaxResponseBodyBytes >> 20));
  }
  const int code = collector.Answer()->StatusCode;
  if (code < 200 || code > 299) {
    // A cut body could pass for the server's full error text, so the reason for the cut is
    // reported instead.
    if (bodyError) return std::unexpected(*bodyError);
    return checkResponse(*collector.Answer(), collector.Body());
  }
  // Without a target the body does not matter: a 2xx head is success even when bodyError is set.
  if (!target) return {};
  auto decoded = target(collector.Body());
  // A body cut short may still hold the whole first value; only when it does not is the
  // cut the error worth reporting.
  if (!decoded && bodyError) return std::unexpected(*bodyError);
  return decoded;
}

}  // namespace lumo::api
