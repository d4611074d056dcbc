// The settings of one tunnel client (one connection attempt).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace lumo::httpext {
class ByteStream;
}  // namespace lumo::httpext

namespace lumo::client {

class KnownHosts;

// A server of this process that serves a forwarded connection handed to it from the channel,
// as though dialled from loopback at the connection's originator port; false when it took none
// (it is stopping). Called on the SSH loop.
using ServeLocal = std::function<bool(std::unique_ptr<httpext::ByteStream> stream, std::uint16_t originatorPort)>;

struct Options {
  std::string LumoAddress;      // base address of the service's REST API
  std::string LumoToken;        // the user's tunnel token
  std::string LocalAddress;     // host:port that every forwarded connection is dialled to
  std::string AnnounceAddress;  // what the tunnel forwards to, as shown and sent to the service
  std::string Location;
  std::string Protocol;  // "tcp" or "http"
  std::string Subdomain;
  // Name of the tunnel in a run of several; when set, the forwarding line starts "[Name] ".
  std::string Name;
  // The server listening at ServeLocalAddress, which takes forwarded connections instead of a
  // dial when that is LocalAddress.
  std::string ServeLocalAddress;
  ServeLocal ServeLocalStream;
  // The nodes' host keys (trust on first use), shared by every attempt of one run.
  std::shared_ptr<KnownHosts> HostKeys;
};

// Update names a newer release: both versions in their normalised form.
struct Update {
  std::string Current;
  std::string Latest;
};

// NormalizeOptions fills an empty AnnounceAddress from LocalAddress and drops exactly one
// leading "http://" from it. A local address with an empty or unspecified (0.x) host is
// dialled on the loopback interface instead, where a service listening on every interface
// is reachable too.
void NormalizeOptions(Options& options);

}  // namespace lumo::client
