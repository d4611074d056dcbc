// The tunnels of the configuration file made ready to run: each entry becomes the options
// that `lumo http` or `lumo tcp` would have taken, checked by those commands' own validation
// (the local address parse and the settings built from the http options), so a tunnel of the
// file accepts exactly what the command line accepts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/config.h"
#include "cmd/http_front.h"
#include "cmd/http_options.h"

namespace lumo::cmd {

struct TunnelPlan {
  std::string name;
  std::string proto;  // "http" or "tcp"
  std::string addr;   // the command's argument; empty when a folder is served
  LocalURL localURL;
  // For both kinds: the token and location; for http every other option too.
  httpCommandOptions http;
};

struct TunnelPlans {
  std::vector<TunnelPlan> plans;
  std::vector<client::TunnelMistake> mistakes;
};

// PlanTunnels checks every tunnel of config: the shape mistakes found when the file was read,
// then each value, one key at a time so that every mistake names its key and one mistake does
// not hide the next. A tunnel with a mistake gets no plan. Options that an entry leaves out
// come from defaults (token, location, inspect).
[[nodiscard]] TunnelPlans PlanTunnels(const client::Config& config, const httpCommandOptions& defaults,
                                      std::string_view apiAddr);

}  // namespace lumo::cmd
