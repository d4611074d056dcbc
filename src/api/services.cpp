/*
 * Maps the service's REST operations onto Client calls. Each method has NewRequest build the
 * request and returns its error before anything is sent. DoRequest then sends it and, except for
 * Delete, fills a local record through Into, which is returned only on success. The service
 * objects hold just a reference to the Client, so it must outlive them.
 */
#include "api/services.h"

#include <string>

#include "api/client.h"

namespace lumo::api {

core::Result<core::Connect> ConnectService::Lumo(core::ConnectOptions* options, Response* response) const {
  core::ConnectOptions empty;
  // The next line writes through options, so null is redirected to a local record. A caller's own
  // record is changed, whatever version it held.
  if (options == nullptr) options = &empty;
  options->ClientVersion = 1;
  auto request = client_.NewRequest("POST", "v1/connect", *options);
  if (!request) return std::unexpected(request.error());
  core::Connect connect;
  if (auto status = client_.DoRequest(*request, Into(connect), response); !status) return std::unexpected(status.error());
  return connect;
}

core::Result<std::vector<core::Domain>> DomainService::List(const core::DomainListOptions& options,
                                                            Response* response) const {
  auto request = client_.NewRequest("GET", "v1/domains", options);
  if (!request) return std::unexpected(request.error());
  std::vector<core::Domain> domains;
  // On failure the local list is dropped, so a partly decoded one does not reach the caller.
  if (auto status = client_.DoRequest(*request, Into(domains), response); !status) return std::unexpected(status.error());
  return domains;
}

core::Result<core::Domain> DomainService::Add(const core::DomainAddOptions& options, Response* response) const {
  auto request = client_.NewRequest("POST", "v1/domains", options);
  if (!request) return std::unexpected(request.error());
  core::Domain domain;
  if (auto status = client_.DoRequest(*request, Into(domain), response); !status) return std::unexpected(status.error());
  return domain;
}

core::Status DomainService::Delete(std::int64_t id, Response* response) const {
  // A number holds only digits and perhaps a minus sign, so the path needs no escaping.
  auto request = client_.NewRequest("DELETE", "v1/domains/" + std::to_string(id));
  if (!request) return std::unexpected(request.error());
  return client_.DoRequest(*request, {}, response);
}

core::Result<core::Tunnel> InternalCliService::GetTunnel(std::int64_t id, Response* response) const {
  auto request = client_.NewRequest("GET", "v1/internal/cli/tunnels/" + std::to_string(id));
  if (!request) return std::unexpected(request.error());
  core::Tunnel tunnel;
  if (auto status = client_.DoRequest(*request, Into(tunnel), response); !status) return std::unexpected(status.error());
  return tunnel;
}

core::Result<core::User> InternalCliService::CurrentUser(Response* response) const {
  auto request = client_.NewRequest("GET", "v1/internal/cli");
  if (!request) return std::unexpected(request.error());
  core::User user;
  if (auto status = client_.DoRequest(*request, Into(user), response); !status) return std::unexpected(status.error());
  return user;
}

core::Result<core::SystemSettings> SystemService::GetSettings(Response* response) const {
  auto request = client_.NewRequest("GET", "v1/system/settings");
  if (!request) return std::unexpected(request.error());
  core::SystemSettings settings;
  if (auto status = client_.DoRequest(*request, Into(settings), response); !status) {
    // The status carries no settings type, so its error is moved into a new std::unexpected for
    // the Result.
    return std::unexpected(status.error());
  }
  return settings;
}

}  // namespace lumo::api
