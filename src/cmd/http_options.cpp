/*
 * Binds the command's flags and environment variables to an httpCommandOptions record, then turns
 * the filled record into core::TunnelSettings. The binding comes first, command parsing writes
 * into the record, and only then may the conversion read it. The conversion stops at the first
 * malformed entry and returns its error, which the wrapper at the end logs as fatal. Settings that
 * come from lists are engaged only when the list has entries, so an option that was not given
 * stays distinct from an empty one.
 */
#include "cmd/http_options.h"

#include <fmt/format.h>

#include "logging/logger.h"
#include "stringext/mask_token.h"

namespace lumo::cmd {

void addHTTPCommandOptions(Command& c, httpCommandOptions& o) {
  // Every option is persistent, as the tunnel commands' options are.
  const auto env = [](const char* name, bool credential = false) {
    return OptionSpec{.env = name, .persistent = true, .credential = credential};
  };
  // Assigned here, so a location the caller had put in the record before binding is overwritten;
  // inspectEnabled below is treated the same way.
  o.tunnelLocation = "ru";
  c.AddString("token", o.tunnelToken, "Your Lumo authentication token", env("LUMO_TOKEN", true));
  c.AddString("location", o.tunnelLocation, "Tunnel server location", env("LUMO_LOCATION"));
  c.AddStringList("key-auth", o.keyAuthList, "Add key authentication passed in X-Token header",
                  env("LUMO_KEY_AUTH", true));
  c.AddStringList("basic-auth", o.basicAuthList, "Add basic authentication (e.g. user:pass)",
                  env("LUMO_BASIC_AUTH", true));
  c.AddStringList("cidr-allow", o.cidrAllowList, "Reject connections that do not match the given CIDRs",
                  env("LUMO_CIDR_ALLOW"));
  c.AddStringList("cidr-deny", o.cidrDenyList, "Reject connections that match the given CIDRs", env("LUMO_CIDR_DENY"));
  // Header overrides often carry credentials (Authorization, cookies), so help never shows them.
  c.AddStringList("request-header", o.requestHeader, "Request header (key:value) to override (e.g. host:example.com)",
                  env("LUMO_REQUEST_HEADER", true));
  c.AddStringList("response-header", o.responseHeader, "Response header (key:value) to override (e.g. role:admin)",
                  env("LUMO_RESPONSE_HEADER", true));
  c.AddString("file-server", o.fileServerDir, "Path to directory that you want to serve", env("LUMO_FILE_SERVER"));
  c.AddString("verify-webhook", o.verifyWebhookProvider,
              "Validate webhooks are signed by this provider (e.g. gitlab)", env("LUMO_VERIFY_WEBHOOK"));
  c.AddString("verify-webhook-secret", o.verifyWebhookSecret, "Secret used by provider to sign webhooks, if any",
              env("LUMO_VERIFY_WEBHOOK_SECRET", true));
  c.AddInt("rate-limit", o.rateLimitValue,
           "Limit the amount of requests to your backend (e.g. 20 for 20 requests/sec)", env("LUMO_RATE_LIMIT"));
  o.inspectEnabled = true;
  c.AddBool("inspect", o.inspectEnabled, "Enable/disable http introspection", env("LUMO_INSPECT"));
  c.AddString("subdomain", o.subdomain, "Temporary subdomain (default: random temporary subdomain)",
              env("LUMO_SUBDOMAIN"));
  // This option and the next name no environment variable and are hidden from help.
  c.AddBool("pprof", o.pprof, "Turn on pprof profiling", {.hidden = true, .persistent = true});
  c.AddBool("fs-ui", o.fsUI, "Serve UI from filesystem", {.hidden = true, .persistent = true});
}

// Only the first colon splits, so "user:pa:ss" gives "user" and "pa:ss". Nothing is trimmed,
// "host: a" keeps the space in its value, and either side may come out empty, as in "key:".
std::optional<std::pair<std::string, std::string>> SplitAtFirstColon(std::string_view entry) {
  const auto colon = entry.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(entry.substr(0, colon)), std::string(entry.substr(colon + 1))};
}

namespace {

// Builds the map for one header option; which is "request" or "response" and serves only the error
// text. Names are compared exactly as typed, so "Host" and "host" stay two entries.
core::Result<std::map<std::string, std::string>> HeaderMap(const std::vector<std::string>& entries,
                                                           const char* which) {
  std::map<std::string, std::string> map;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto pair = SplitAtFirstColon(entries[i]);
    // Named by its place, as basic-auth entries are: "Authorization Bearer ..." typed with a
    // space instead of a colon would otherwise repeat the secret.
    if (!pair) return core::Fail(fmt::format("Failed to parse {} header entry {}, incorrect format", which, i + 1));
    // A repeated name keeps its last value: "role:a" then "role:b" leaves role as "b".
    map.insert_or_assign(std::move(pair->first), std::move(pair->second));
  }
  return map;
}

// Fills two parallel lists: texts holds each range as typed and nets its parsed form at the same
// index. With no entries texts stays unset. On a bad entry both are left partly filled, which does
// no harm because the caller then drops the whole settings object.
core::Status ParseRanges(const std::vector<std::string>& entries, std::optional<std::vector<std::string>>& texts,
                         std::vector<core::IPNet>& nets) {
  if (entries.empty()) return {};
  texts.emplace();
  for (const auto& entry : entries) {
    auto net = core::ParseCIDR(entry);
    if (!net) return core::Fail(fmt::format("Failed to parse CIDR {}: {}", entry, net.error().Text()));
    texts->push_back(entry);
    nets.push_back(*net);
  }
  return {};
}

}  // namespace

core::Result<core::TunnelSettings> TunnelSettingsFromHTTPOptions(const httpCommandOptions& o,
                                                                 std::string_view apiAddr) {
  core::TunnelSettings s;
  s.FileServerDir = o.fileServerDir;
  s.TunnelLocation = o.tunnelLocation;
  s.TunnelAddress = apiAddr;

  if (!o.basicAuthList.empty()) {
    s.BasicAuthUsers.emplace();
    s.BasicAuthUsersMap.emplace();
    for (std::size_t i = 0; i < o.basicAuthList.size(); ++i) {
      auto pair = SplitAtFirstColon(o.basicAuthList[i]);
      // The entry itself is a mistyped password more often than not, so only its place is named.
      if (!pair) return core::Fail(fmt::format("Failed to parse basic-auth entry {}, incorrect format", i + 1));
      // The name is copied here before the next line moves it out of the pair, so these two lines
      // cannot be swapped. For "a:1" and "a:2" the user list holds "a" twice while the map holds
      // only the password "2".
      s.BasicAuthUsers->push_back(pair->first);
      s.BasicAuthUsersMap->insert_or_assign(std::move(pair->first), std::move(pair->second));
    }
  }
  if (!o.keyAuthList.empty()) {
    s.AuthKeys.emplace();
    // The settings get what MaskToken returns; the keys as typed remain in the options alone.
    for (const auto& key : o.keyAuthList) s.AuthKeys->push_back(stringext::MaskToken(key));
  }
  if (auto st = ParseRanges(o.cidrAllowList, s.CidrAllow, s.CidrAllowNets); !st) return std::unexpected(st.error());
  if (auto st = ParseRanges(o.cidrDenyList, s.CidrDeny, s.CidrDenyNets); !st) return std::unexpected(st.error());
  if (!o.requestHeader.empty()) {
    auto map = HeaderMap(o.requestHeader, "request");
    if (!map) return std::unexpected(map.error());
    s.RequestHeaders = std::move(*map);
  }
  if (!o.responseHeader.empty()) {
    auto map = HeaderMap(o.responseHeader, "response");
    if (!map) return std::unexpected(map.error());
    s.ResponseHeaders = std::move(*map);
  }
  // Zero or a negative number leaves the limit unset.
  if (o.rateLimitValue > 0) s.RateLimitValue = o.rateLimitValue;
  // Only the provider is copied; verifyWebhookSecret stays in the options.
  if (!o.verifyWebhookProvider.empty()) s.VerifyWebhookProvider = o.verifyWebhookProvider;
  return s;
}

core::TunnelSettings NewTunnelSettingsFromHTTPOptions(const httpCommandOptions& opts, std::string_view apiAddr) {
  auto settings = TunnelSettingsFromHTTPOptions(opts, apiAddr);
  // The dereference below relies on Fatal not returning. The error text is passed as an argument,
  // not as the format, so braces in an entry are printed as they are.
  if (!settings) logging::Fatal("{}", settings.error().Text());
  return std::move(*settings);
}

}  // namespace lumo::cmd
