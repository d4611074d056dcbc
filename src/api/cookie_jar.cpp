/*
 * Gives the transfers of one client a common libcurl share handle for cookies and suffix-list
 * data. libcurl calls the two lock functions around its accesses, and they pick the mutex by data
 * class.
 */
#include "api/cookie_jar.h"

#include <curl/curl.h>

#include "api/curl_global.h"

namespace lumo::api {
namespace {

using Locks = std::array<std::mutex, 16>;

void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* locks) {
  static_cast<Locks*>(locks)->at(static_cast<std::size_t>(data)).lock();
}

void UnlockShare(CURL*, curl_lock_data data, void* locks) {
  static_cast<Locks*>(locks)->at(static_cast<std::size_t>(data)).unlock();
}

}  // namespace

CookieJar::CookieJar() {
  EnsureCurlGlobalInit();
  share_ = curl_share_init();
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_PSL);
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &LockShare);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &UnlockShare);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, &locks_);
}

// The body runs before locks_ is destroyed, so the mutexes still exist during the cleanup.
CookieJar::~CookieJar() { curl_share_cleanup(share_); }

}  // namespace lumo::api
