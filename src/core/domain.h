// Reserved subdomains: the records of the domain calls.
#pragma once

#include <cstdint>
#include <string>

#include "core/json_decode.h"
#include "core/time.h"

namespace lumo::core {

struct Domain {
  std::int64_t ID = 0;  // the key of the delete call
  std::string Domain;   // the name as the user sees and types it
  std::string Type;     // "dynamic" or "static", kept as sent
  std::string Location;
  core::Time CreatedAt;
};

[[nodiscard]] bool operator==(const Domain& a, const Domain& b);

// DomainAddOptions is sent as is; the service checks the subdomain and location.
struct DomainAddOptions {
  std::string Location;
  std::string Subdomain;
};

// ListOptions is paging; the program always sends zeros.
struct ListOptions {
  std::int64_t PageSize = 0;
  std::int64_t Page = 0;
};

using DomainListOptions = ListOptions;

[[nodiscard]] Status DecodeJson(const JsonValue& value, core::Domain& out);
[[nodiscard]] std::string EncodeJson(const DomainAddOptions& options);
[[nodiscard]] std::string EncodeJson(const ListOptions& options);

}  // namespace lumo::core
