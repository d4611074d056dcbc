// The HTTP transport on libcurl. It takes proxies from the standard environment variables,
// verifies TLS certificates (SSL_CERT_FILE and SSL_CERT_DIR name other trust anchors, as
// for other programs), speaks only http and https, does not follow redirects, and allows
// 30 seconds to connect, with TCP keep-alive probes every 30 seconds. No overall time-out:
// only a CancelSignal on the request ends a transfer that hangs.
//
// Without keep-alive every request opens a new connection and closes it. With keep-alive,
// up to maxIdle handles keep their connections for idleTimeout and are reused.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "api/transport.h"

namespace lumo::api {

struct CurlTransportOptions {
  bool keepAlive = false;
  std::size_t maxIdle = 100;
  std::chrono::seconds idleTimeout{90};
};

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(CurlTransportOptions options = {});
  ~CurlTransport() override;

  [[nodiscard]] core::Status RoundTrip(const Request& request, ResponseReader& reader) override;

 private:
  void* acquire();
  void release(void* handle);

  CurlTransportOptions options_;
  std::string caFile_;
  std::string caDir_;
  std::mutex mu_;
  std::vector<void*> idle_;
};

}  // namespace lumo::api
