/*
 * Runs curl_global_init once per process; concurrent first callers wait until it has finished.
 */
#include "api/curl_global.h"

#include <mutex>

#include <curl/curl.h>

namespace lumo::api {

void EnsureCurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace lumo::api
