// The Host check of the program's own local web servers (the inspector, the profiler): a page
// on another site must not reach them by pointing its own name at 127.0.0.1 (DNS rebinding),
// so only the loopback names with the server's own port are answered.
#pragma once

#include <cstdint>
#include <string_view>

namespace lumo::httpext {

// LoopbackHostAllowed is true for "127.0.0.1:PORT" and "localhost:PORT" (any letter case).
[[nodiscard]] bool LoopbackHostAllowed(std::string_view host, std::uint16_t port);

}  // namespace lumo::httpext
