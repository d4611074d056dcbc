// Settings of one SSH client connection and the host key handed to the trust decision.
// Plain records: the caller fills them, Connect copies them, nothing here talks to a peer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace lumo::ssh {

// Error kinds that callers may branch on (core::Error::Kind()).
inline constexpr std::string_view kErrAuth = "ssh-auth";          // the server refused the login
inline constexpr std::string_view kErrHostKey = "ssh-host-key";   // the host-key callback refused
inline constexpr std::string_view kErrClosed = "ssh-closed";      // the connection has ended
inline constexpr std::string_view kErrListenerClosed = "ssh-listener-closed";

// The server's host key as proven by the key exchange (its signature over the exchange hash
// has been verified before the callback sees it).
struct HostKey {
  std::string algorithm;           // negotiated signature algorithm, e.g. "rsa-sha2-512"
  std::string type;                // key type inside the blob, e.g. "ssh-rsa"
  std::vector<std::uint8_t> blob;  // the public key blob as sent by the server

  // "SHA256:" and the unpadded base64 of SHA-256(blob), as OpenSSH prints it.
  [[nodiscard]] std::string Fingerprint() const;
  // One OpenSSH known_hosts line: "host type base64" or "[host]:port type base64".
  [[nodiscard]] std::string KnownHostsLine(std::string_view host, std::uint16_t port) const;
};

// Decides whether the server's key is trusted. hostAddress is "host:port" as dialled. Return an
// error to refuse; the connection then fails with that error (kind kErrHostKey unless it has one).
// Called once, during the first key exchange; a re-key must present the same key.
using HostKeyCallback = std::function<core::Status(std::string_view hostAddress, const HostKey&)>;

// Accepts every host key. A deliberately named choice, never a default.
[[nodiscard]] HostKeyCallback AcceptAnyHostKey();

// Algorithm names in preference order. Each list can be narrowed (tests force one algorithm per
// category); names we do not implement make Connect fail before any I/O.
struct AlgorithmLists {
  std::vector<std::string> kex;
  std::vector<std::string> hostKey;
  std::vector<std::string> cipher;
  std::vector<std::string> mac;  // used only with the aes*-ctr ciphers
};

// Everything we implement, in our order of preference: AES-GCM first when the processor has
// AES and carry-less multiply instructions, chacha20-poly1305 first otherwise.
[[nodiscard]] AlgorithmLists DefaultAlgorithms();

struct ClientConfig {
  std::string user;
  std::string password;  // sent once, over the encrypted transport; never logged
  HostKeyCallback hostKeyCallback;  // required
  AlgorithmLists algorithms = DefaultAlgorithms();

  // keepalive@openssh.com is sent after each interval without any packet from the server; the
  // connection fails after keepaliveCountMax such intervals in a row (15 s x 3: dead within 60 s).
  std::chrono::milliseconds keepaliveInterval{std::chrono::seconds(15)};
  int keepaliveCountMax = 3;
  // The keepalive and the re-key by time read this clock and wait on it; tests move one by
  // hand. Never null; it must outlive the connection.
  core::Clock* clock = &core::SteadyClock();

  // We start a re-key after this many bytes in either direction or this much time.
  std::uint64_t rekeyBytes = std::uint64_t{1} << 30;
  std::chrono::milliseconds rekeyInterval{std::chrono::hours(1)};

  // Window and packet size we grant the server for each channel (OpenSSH's TCP defaults).
  std::uint32_t channelWindow = 2 * 1024 * 1024;
  std::uint32_t channelMaxPacket = 32 * 1024;
  std::size_t maxChannels = 1024;
  // Received data waiting for its readers across all channels, counted as the memory that holds
  // it: past this, read data gives no window back until the local side catches up. Without it
  // every channel's window may be held at once (1024 x 2 MiB).
  std::size_t connectionReceiveBytes = 64 * 1024 * 1024;
  // Forwarded channels not yet taken by Accept(); more are refused ("resource shortage").
  std::size_t acceptBacklog = 128;
};

}  // namespace lumo::ssh
