/*
 * Turns configuration entries into plans by copying each into the http command's option record and
 * running the command's own checks on it. Mistakes from reading the file and from these checks
 * gather in one list, and an entry yields a plan only if it has neither kind. Plans keep the order
 * of the entries.
 */
#include "cmd/tunnel_plans.h"

#include <algorithm>

namespace lumo::cmd {
namespace {

// One list option of the http command: its key in the file and its place in both records.
struct ListKey {
  const char* key;
  // Pointers to members let one loop copy or check any of these lists without naming its field.
  std::vector<std::string> client::TunnelEntry::*entry;
  std::vector<std::string> httpCommandOptions::*option;
};

constexpr ListKey kCheckedLists[] = {
    {"basic-auth", &client::TunnelEntry::BasicAuth, &httpCommandOptions::basicAuthList},
    {"cidr-allow", &client::TunnelEntry::CidrAllow, &httpCommandOptions::cidrAllowList},
    {"cidr-deny", &client::TunnelEntry::CidrDeny, &httpCommandOptions::cidrDenyList},
    {"request-header", &client::TunnelEntry::RequestHeader, &httpCommandOptions::requestHeader},
    {"response-header", &client::TunnelEntry::ResponseHeader, &httpCommandOptions::responseHeader},
};

httpCommandOptions OptionsOf(const client::TunnelEntry& e, const httpCommandOptions& defaults) {
  httpCommandOptions o;
  o.tunnelToken = defaults.tunnelToken;
  o.tunnelLocation = e.Location.empty() ? defaults.tunnelLocation : e.Location;
  // An explicit false in the entry wins over a default of true; only an unset value falls back.
  o.inspectEnabled = e.Inspect.value_or(defaults.inspectEnabled);
  o.fsUI = defaults.fsUI;
  o.subdomain = e.Subdomain;
  o.keyAuthList = e.KeyAuth;
  for (const auto& list : kCheckedLists) o.*list.option = e.*list.entry;
  o.fileServerDir = e.FileServer;
  o.verifyWebhookProvider = e.VerifyWebhook;
  o.verifyWebhookSecret = e.VerifyWebhookSecret;
  o.rateLimitValue = e.RateLimit;
  return o;
}

}  // namespace

TunnelPlans PlanTunnels(const client::Config& config, const httpCommandOptions& defaults, std::string_view apiAddr) {
  TunnelPlans out{.plans = {}, .mistakes = config.TunnelMistakes};
  for (const auto& entry : config.Tunnels) {
    // Matched by name, so entries sharing a name are all held back by one shape mistake.
    const bool misshapen = std::any_of(config.TunnelMistakes.begin(), config.TunnelMistakes.end(),
                                       [&](const auto& m) { return m.Tunnel == entry.Name; });
    // The list already holds the file's shape mistakes and those of earlier entries, so only
    // growth past this size counts against this entry. Starting at 2, a bad addr and a bad
    // cidr-deny make it 4, and no plan is added.
    const std::size_t before = out.mistakes.size();
    const auto mistake = [&](const char* key, std::string text) {
      out.mistakes.push_back({entry.Name, key, std::move(text)});
    };
    TunnelPlan plan{.name = entry.Name, .proto = entry.Proto, .addr = entry.Addr, .localURL = {},
                    .http = OptionsOf(entry, defaults)};
    if (!entry.Addr.empty()) {
      auto url = parseLocalURL(localURLText(entry.Addr));
      if (url) {
        plan.localURL = std::move(*url);
      } else {
        mistake("addr", url.error().Text());
      }
    } else {
      // A served folder: the local URL is never contacted, as with `lumo http --file-server`.
      plan.localURL = *parseLocalURL(localURLText(""));
    }
    if (entry.Proto == "http") {
      // Each list alone through the command's validation, which stops at its first mistake.
      for (const auto& list : kCheckedLists) {
        // Fresh for each list, so an error can be reported under that list's key.
        httpCommandOptions one;
        one.*list.option = entry.*list.entry;
        if (auto set = TunnelSettingsFromHTTPOptions(one, apiAddr); !set) mistake(list.key, set.error().Text());
      }
    }
    if (!misshapen && out.mistakes.size() == before) out.plans.push_back(std::move(plan));
  }
  return out;
}

}  // namespace lumo::cmd
