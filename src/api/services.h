// The resource groups of the API client, one per part of the service's REST API. Each
// operation builds its request, sends it and returns the decoded record; response, if given,
// receives the answer's head whenever one came back, also on an error.
#pragma once

#include <cstdint>
#include <vector>

#include "api/transport.h"
#include "core/connect.h"
#include "core/domain.h"
#include "core/error.h"
#include "core/system_settings.h"
#include "core/tunnel.h"
#include "core/user.h"

namespace lumo::api {

class Client;

class ConnectService {
 public:
  explicit ConnectService(const Client& client) : client_(client) {}
  // Lumo asks for connection settings: POST v1/connect. It sets options->ClientVersion to 1
  // (null options: an empty record).
  [[nodiscard]] core::Result<core::Connect> Lumo(core::ConnectOptions* options, Response* response = nullptr) const;

 private:
  const Client& client_;
};

class DomainService {
 public:
  explicit DomainService(const Client& client) : client_(client) {}
  // List: GET v1/domains with the paging options as a JSON body; null or [] gives none.
  [[nodiscard]] core::Result<std::vector<core::Domain>> List(const core::DomainListOptions& options,
                                                             Response* response = nullptr) const;
  // Add: POST v1/domains.
  [[nodiscard]] core::Result<core::Domain> Add(const core::DomainAddOptions& options, Response* response = nullptr) const;
  // Delete: DELETE v1/domains/ID; a successful answer's body is not read.
  [[nodiscard]] core::Status Delete(std::int64_t id, Response* response = nullptr) const;

 private:
  const Client& client_;
};

class InternalCliService {
 public:
  explicit InternalCliService(const Client& client) : client_(client) {}
  // GetTunnel: GET v1/internal/cli/tunnels/ID.
  [[nodiscard]] core::Result<core::Tunnel> GetTunnel(std::int64_t id, Response* response = nullptr) const;
  // CurrentUser: GET v1/internal/cli.
  [[nodiscard]] core::Result<core::User> CurrentUser(Response* response = nullptr) const;

 private:
  const Client& client_;
};

class SystemService {
 public:
  explicit SystemService(const Client& client) : client_(client) {}
  // GetSettings: GET v1/system/settings.
  [[nodiscard]] core::Result<core::SystemSettings> GetSettings(Response* response = nullptr) const;

 private:
  const Client& client_;
};

}  // namespace lumo::api
