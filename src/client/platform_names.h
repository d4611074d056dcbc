// The operating-system and architecture names the service expects in the connect call.
#pragma once

namespace lumo::client {

#if defined(_WIN32)
inline constexpr const char* kOSName = "windows";
#elif defined(__APPLE__)
inline constexpr const char* kOSName = "darwin";
#else
inline constexpr const char* kOSName = "linux";
#endif

#if defined(__x86_64__) || defined(_M_X64)
inline constexpr const char* kArchName = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr const char* kArchName = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
inline constexpr const char* kArchName = "386";
#elif defined(__arm__)
inline constexpr const char* kArchName = "arm";
#else
inline constexpr const char* kArchName = "unknown";
#endif

}  // namespace lumo::client
