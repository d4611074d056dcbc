// The client of the service's REST API. New makes one for a base address and applies its
// options; the resource groups (Connect, Domain, InternalCli, System) build their calls with
// NewRequest and send them with DoRequest.
//
//   auto client = api::New(apiAddr, {api::WithUserApiKey(key)});
//   auto domains = (*client)->Domain.List({});
//
// Every request carries "User-Agent: Lumo-Client/VERSION" and the option headers; a JSON
// body is compact, ends in a newline and comes with "Content-Type: application/json". An
// answer outside 200-299 becomes the ServerError text of its body, or "failed: BODY" when
// the body is not a JSON object. Bodies are read up to kMaxResponseBodyBytes.
//
// Calls block the calling thread (never run them on the event loop). A Client is safe for
// concurrent use once made; its options run before it is shared. Cookies that the service
// sets live in memory for the Client's lifetime.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/header.h"
#include "api/services.h"
#include "api/transport.h"
#include "core/error.h"
#include "core/json_decode.h"

namespace lumo::api {

class Client;
class CancelSignal;
class CookieJar;

// Option changes a freshly made Client; options run in the order given.
using Option = std::function<void(Client&)>;

// DecodeTarget decodes a successful answer's body; Into(record) makes one.
using DecodeTarget = std::function<core::Status(std::string_view body)>;

template <class T>
[[nodiscard]] DecodeTarget Into(T& out) {
  return [&out](std::string_view body) { return core::DecodeJsonText(body, out); };
}

// The largest body read from an answer. Our records are small; the bound keeps a broken or
// hostile service from filling memory.
inline constexpr std::size_t kMaxResponseBodyBytes = std::size_t{16} << 20;

// New makes a client for endpoint (empty: the built-in API address) and applies options.
[[nodiscard]] core::Result<std::unique_ptr<Client>> New(std::string_view endpoint, const std::vector<Option>& options = {});

// WithUserApiKey authenticates with an API key: "Authentication: Bearer KEY".
[[nodiscard]] Option WithUserApiKey(std::string key);
// WithUserToken authenticates with the tunnel token: "X-Lumo-User-Token: TOKEN".
[[nodiscard]] Option WithUserToken(std::string token);
// WithRetryTransport sends through RetryTransport().
[[nodiscard]] Option WithRetryTransport();
// WithTransport replaces the transport, cookies staying with the client.
[[nodiscard]] Option WithTransport(std::shared_ptr<Transport> transport);
// WithCancel lets cancel end the client's waits and transfers.
[[nodiscard]] Option WithCancel(std::shared_ptr<const CancelSignal> cancel);

// joinURLPath joins base and path with exactly one slash.
[[nodiscard]] std::string joinURLPath(std::string_view base, std::string_view path);

// checkResponse accepts 200-299 and turns any other answer's body into its error.
[[nodiscard]] core::Status checkResponse(const Response& response, std::string_view body);

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  ConnectService Connect;
  DomainService Domain;
  InternalCliService InternalCli;
  SystemService System;

  // NewRequest builds a request for path under the base address, without a body or with
  // body encoded by its EncodeJson.
  [[nodiscard]] core::Result<Request> NewRequest(std::string_view method, std::string_view path) const;
  template <class Body>
  [[nodiscard]] core::Result<Request> NewRequest(std::string_view method, std::string_view path,
                                                 const Body& body) const {
    return newRequest(method, path, EncodeJson(body));
  }

  // DoRequest sends request, checks the answer and decodes its body with target, if any.
  // response, if given, receives the answer's head whenever one came back.
  [[nodiscard]] core::Status DoRequest(const Request& request, const DecodeTarget& target = {},
                                       Response* response = nullptr) const;

 private:
  friend core::Result<std::unique_ptr<Client>> New(std::string_view endpoint, const std::vector<Option>& options);
  friend Option WithUserApiKey(std::string key);
  friend Option WithUserToken(std::string token);
  friend Option WithRetryTransport();
  friend Option WithTransport(std::shared_ptr<Transport> transport);
  friend Option WithCancel(std::shared_ptr<const CancelSignal> cancel);

  explicit Client(std::string endpoint);
  [[nodiscard]] core::Result<Request> newRequest(std::string_view method, std::string_view path,
                                                 std::optional<std::string> body) const;

  Header headers_;
  std::string endpoint_;
  std::shared_ptr<Transport> transport_;
  std::shared_ptr<CookieJar> cookies_;
  std::shared_ptr<const CancelSignal> cancel_;
};

}  // namespace lumo::api
