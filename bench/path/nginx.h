// nginx as a benchmark's process: the backend that serves static answers, and the reverse
// proxy a careful user puts in front of it.
#pragma once

#include <cstdint>
#include <string>

#include "contender.h"

namespace lumo::bench {

// An nginx with workers worker processes listening on 127.0.0.1:port, configured in dir
// (which also holds its temporary files) with the given server block inside `http {}`.
// Launched, its port is set once the port answers.
[[nodiscard]] Contender Nginx(const std::string& dir, const std::string& name, std::uint16_t port, int workers,
                              const std::string& serverBlock);

// Serves the files of root.
[[nodiscard]] std::string StaticServer(std::uint16_t port, const std::string& root);
// Proxies to upstream over kept-alive connections, unbuffered, appending X-Forwarded-For.
[[nodiscard]] std::string ReverseProxyServer(std::uint16_t port, std::uint16_t upstream);

}  // namespace lumo::bench
