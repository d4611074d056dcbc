// The service's built-in addresses; LUMO_ADDR and LUMO_MY_ADDR replace them.
#pragma once

namespace lumo::api {

inline constexpr const char* kDefaultApiAddr = "https://api.lumo.sh";
inline constexpr const char* kDefaultMyAddr = "https://my.lumo.sh";

}  // namespace lumo::api
