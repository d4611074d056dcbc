// The in-memory cookie store of one API client: cookies the service sets are sent back on
// later requests of the same client, checked against the public suffix list, and never
// written to disk. Safe for concurrent use by the transfers of that client.
#pragma once

#include <array>
#include <mutex>

namespace lumo::api {

class CookieJar {
 public:
  CookieJar();
  ~CookieJar();
  CookieJar(const CookieJar&) = delete;
  CookieJar& operator=(const CookieJar&) = delete;

  // Handle is the libcurl share handle a transfer attaches for the time it runs.
  [[nodiscard]] void* Handle() const { return share_; }

 private:
  void* share_;
  std::array<std::mutex, 16> locks_;  // one per libcurl lock class
};

}  // namespace lumo::api
