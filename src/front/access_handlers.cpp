#include "front/access_handlers.h"

#include <algorithm>

#include "front/basic_auth.h"
#include "front/pages.h"
#include "front/secret_compare.h"
#include "httpext/header_map.h"
#include "httpext/refusal.h"
#include "httpext/source_ips.h"

namespace lumo::front {

// These handlers only decide: they return the next handler's task or a refusal's, without a
// coroutine frame of their own on every request.

httpext::Task<core::Status> KeyAuthHandler::ServeHTTP(httpext::ResponseWriter& w, httpext::Request& r) {
  const auto* tokens = r.header.Values("X-Token");
  const std::string_view token = tokens == nullptr || tokens->empty() ? std::string_view() : tokens->front();
  bool match = false;
  // An empty key would admit an empty X-Token line, which proves nothing.
  for (const auto& key : Keys) match |= SecretEqual(token, key) && !key.empty();
  if (match && tokens != nullptr) return Next->ServeHTTP(w, r);
  return httpext::Refuse(w, 401);
}

httpext::Task<core::Status> BasicAuthHandler::ServeHTTP(httpext::ResponseWriter& w, httpext::Request& r) {
  if (auto credentials = ParseBasicAuth(r.header.Get("Authorization"))) {
    // Every user is compared, so the time taken does not tell which names exist.
    bool match = false;
    for (const auto& [user, password] : Users) {
      const bool userMatch = SecretEqual(credentials->first, user);
      const bool passwordMatch = SecretEqual(credentials->second, password);
      match |= userMatch && passwordMatch;
    }
    if (match) return Next->ServeHTTP(w, r);
  }
  w.Header().Set("WWW-Authenticate", "Basic realm=\"restricted\", charset=\"UTF-8\"");
  return RefuseWithPage(w, 401, *Page, TemplateData{{"RequestID", std::string(r.header.Get("X-Request-ID"))}});
}

httpext::Task<core::Status> CidrHandler::ServeHTTP(httpext::ResponseWriter& w, httpext::Request& r) {
  const auto source = httpext::FirstSourceIP(r);
  if (!source) return Next->ServeHTTP(w, r);
  const core::IP& ip = *source;
  const auto contains = [&](const core::IPNet& net) { return net.Contains(ip); };
  const bool refused = (!Allow.empty() && std::none_of(Allow.begin(), Allow.end(), contains)) ||
                       std::any_of(Deny.begin(), Deny.end(), contains);
  if (!refused) return Next->ServeHTTP(w, r);
  return RefuseWithPage(w, 403, *Page,
                        TemplateData{{"IP", ip.String()}, {"RequestID", std::string(r.header.Get("X-Request-ID"))}});
}

}  // namespace lumo::front
