// The optional "tunnels" map of the configuration file, read into plain records: one entry
// per tunnel, in the file's order, with the keys as written. Only the shape is checked here
// (known keys, text where text belongs, lists of text, a number, a boolean); what the values
// mean is checked by the commands' own option validation when a tunnel is made from an entry.
//
// An entry may have mistakes of its own (see Config::TunnelMistakes); only an entry without
// any may be started. A mistake in the map never makes the file unreadable: `lumo http` and `lumo tcp` read only
// the credentials, so the mistakes are kept beside the entries for the commands that use them.
// Mistakes never quote a secret's value (basic-auth, key-auth, verify-webhook-secret).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::client {

// Bounds on what a 1 MiB file may ask for: every tunnel is a session of its own, and a YAML
// alias may repeat one long list under every tunnel.
inline constexpr std::size_t kMaxTunnels = 100;
inline constexpr std::size_t kMaxTunnelListEntries = 1000;
inline constexpr std::size_t kMaxTunnelNameBytes = 64;

struct TunnelEntry {
  std::string Name;
  std::string Proto;       // "http" or "tcp"
  std::string Addr;        // what `lumo http`/`lumo tcp` take as argument
  std::string FileServer;  // a folder served in place of addr (http)
  std::string Subdomain;
  std::string Location;  // empty: the command's default
  std::vector<std::string> BasicAuth;
  std::vector<std::string> KeyAuth;
  std::vector<std::string> CidrAllow;
  std::vector<std::string> CidrDeny;
  std::string VerifyWebhook;
  std::string VerifyWebhookSecret;
  std::int64_t RateLimit = 0;
  std::vector<std::string> RequestHeader;
  std::vector<std::string> ResponseHeader;
  std::optional<bool> Inspect;

  friend bool operator==(const TunnelEntry&, const TunnelEntry&) = default;
};

// TunnelMistake names where a mistake is: the tunnel (empty for the map itself) and the key
// (empty for the tunnel as a whole).
struct TunnelMistake {
  std::string Tunnel;
  std::string Key;
  std::string Text;

  // String is "tunnel NAME: KEY: text", leaving out the parts that are empty.
  [[nodiscard]] std::string String() const;
  friend bool operator==(const TunnelMistake&, const TunnelMistake&) = default;
};

// IsTunnelName: 1 to kMaxTunnelNameBytes letters, digits, '-', '_' or '.', not starting with
// '-' or '.', so that a name is one word in a log line and a shell's completion.
[[nodiscard]] bool IsTunnelName(std::string_view name);

}  // namespace lumo::client
