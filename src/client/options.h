// The settings of one tunnel client (one connection attempt).
#pragma once

#include <memory>
#include <string>

namespace lumo::client {

class KnownHosts;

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
