/*
 * Turns the YAML map of tunnels into TunnelEntry records and collects mistakes as it goes instead
 * of stopping at the first. DecodeTunnels walks the map, finds each key's rule in kRules and lets
 * DecodeValue store the value through the member pointer held there. Once a tunnel's keys are
 * read, checks that span several keys run, such as what proto allows or requires. Those checks
 * look at which keys were given and which were misread, so the order within a tunnel matters:
 * decode first, then cross-check.
 */
#include "client/tunnel_entries.h"

#include <charconv>
#include <set>

#include <fmt/format.h>

#include "client/tunnels_yaml.h"

namespace lumo::client {
namespace {

enum class Kind { Text, TextList, Number, Boolean };

// One key of a tunnel entry and where it is kept. Secret values are never quoted in a mistake.
struct KeyRule {
  const char* key;
  Kind kind;
  bool httpOnly;
  bool secret;
  // Text rules need text set and TextList rules need list set, since DecodeValue dereferences them
  // without a check. Number and Boolean rules leave both null.
  std::string TunnelEntry::*text = nullptr;
  std::vector<std::string> TunnelEntry::*list = nullptr;
};

std::string Describe(const YAML::Node& node) {
  if (node.IsSequence()) return "a list";
  if (node.IsMap()) return "a mapping";
  return "nothing";
}

// The {:?} format quotes the value and escapes control characters, so a value with a line break
// still gives a one-line message. Values over 80 bytes are cut.
std::string Quoted(const std::string& value, bool secret) {
  if (secret) return "the value";
  return fmt::format("{:?}", value.size() > 80 ? value.substr(0, 80) + "..." : value);
}

using E = TunnelEntry;
const KeyRule kRules[] = {
    {"proto", Kind::Text, false, false, &E::Proto},
    {"addr", Kind::Text, false, false, &E::Addr},
    {"location", Kind::Text, false, false, &E::Location},
    {"file-server", Kind::Text, true, false, &E::FileServer},
    {"subdomain", Kind::Text, true, false, &E::Subdomain},
    {"basic-auth", Kind::TextList, true, true, nullptr, &E::BasicAuth},
    {"key-auth", Kind::TextList, true, true, nullptr, &E::KeyAuth},
    {"cidr-allow", Kind::TextList, true, false, nullptr, &E::CidrAllow},
    {"cidr-deny", Kind::TextList, true, false, nullptr, &E::CidrDeny},
    {"verify-webhook", Kind::Text, true, false, &E::VerifyWebhook},
    {"verify-webhook-secret", Kind::Text, true, true, &E::VerifyWebhookSecret},
    {"rate-limit", Kind::Number, true, false},
    // Header overrides often carry credentials, as their command-line options do.
    {"request-header", Kind::TextList, true, true, nullptr, &E::RequestHeader},
    {"response-header", Kind::TextList, true, true, nullptr, &E::ResponseHeader},
    {"inspect", Kind::Boolean, true, false},
};

// DecodeValue stores one key's value, or returns what is wrong with it.
std::optional<std::string> DecodeValue(const KeyRule& rule, const YAML::Node& value, TunnelEntry& entry) {
  switch (rule.kind) {
    case Kind::Text:
      // A key written without a value leaves the field empty, so "addr:" alone is later treated
      // like an absent addr.
      if (value.IsNull()) return std::nullopt;
      if (!value.IsScalar()) return "must be text, not " + Describe(value);
      entry.*rule.text = value.Scalar();
      return std::nullopt;
    case Kind::TextList: {
      auto& list = entry.*rule.list;
      if (value.IsNull()) return std::nullopt;
      // A single text stands for a list of one, so both spellings give the same entry.
      if (value.IsScalar()) {
        list.push_back(value.Scalar());
        return std::nullopt;
      }
      if (!value.IsSequence()) return "must be text or a list of text, not " + Describe(value);
      // Checked before anything is copied, so an oversized list adds nothing to the entry.
      if (value.size() > kMaxTunnelListEntries) return fmt::format("more than {} entries", kMaxTunnelListEntries);
      std::size_t place = 0;
      for (const auto& item : value) {
        ++place;
        if (!item.IsScalar()) return fmt::format("entry {} must be text, not {}", place, Describe(item));
        // Items ahead of a bad one stay in the list; the mistake reported for the key is what
        // marks the entry as unusable.
        list.push_back(item.Scalar());
      }
      return std::nullopt;
    }
    // Writes straight to RateLimit, not through the rule, so a second Number key would need a
    // member pointer of its own. Inspect is bound to Boolean in the same way.
    case Kind::Number: {
      if (!value.IsScalar()) return "must be a whole number, not " + Describe(value);
      const std::string& text = value.Scalar();
      const char* begin = text.data();
      // from_chars does not accept a leading plus sign, so it is skipped here and "+5" reads as 5.
      if (!text.empty() && text.front() == '+') ++begin;
      const auto [end, ec] = std::from_chars(begin, text.data() + text.size(), entry.RateLimit);
      // The whole text must be consumed: "10x" parses as 10 but stops before the end, and is
      // refused.
      if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) {
        return "must be a whole number, not " + Quoted(text, rule.secret);
      }
      return std::nullopt;
    }
    case Kind::Boolean: {
      bool flag = false;
      // yaml-cpp's conversion also takes spellings such as yes/no and on/off. Inspect is set only
      // on success, so an absent key stays distinct from false.
      if (!value.IsScalar() || !YAML::convert<bool>::decode(value, flag)) {
        return "must be true or false, not " + (value.IsScalar() ? Quoted(value.Scalar(), rule.secret) : Describe(value));
      }
      entry.Inspect = flag;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Gives a printable name even for keys that are not valid names. Names within the length limit
// come back whole, which lets DecodeTunnels use the result as the entry's name after validation.
std::string NameForMistake(const YAML::Node& key) {
  if (!key.IsScalar()) return "(" + Describe(key) + ")";
  const std::string& name = key.Scalar();
  return name.size() > kMaxTunnelNameBytes ? name.substr(0, kMaxTunnelNameBytes) + "..." : name;
}

}  // namespace

bool IsTunnelName(std::string_view name) {
  if (name.empty() || name.size() > kMaxTunnelNameBytes || name.front() == '-' || name.front() == '.') return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// An empty Tunnel means the map itself, so the text then starts with "tunnels: "; a mistake at
// addr of tunnel web starts with "tunnel web: addr: ".
std::string TunnelMistake::String() const {
  std::string out = Tunnel.empty() ? "tunnels" : "tunnel " + Tunnel;
  if (!Key.empty()) out += ": " + Key;
  return out + ": " + Text;
}

void DecodeTunnels(const YAML::Node& node, std::vector<TunnelEntry>& entries, std::vector<TunnelMistake>& mistakes) {
  if (!node || node.IsNull()) return;
  if (!node.IsMap()) {
    mistakes.push_back({"", "", "must be a mapping of tunnel names to tunnels, not " + Describe(node)});
    return;
  }
  // Too many tunnels rejects the whole map: no entry is added, not even the first ones.
  if (node.size() > kMaxTunnels) {
    mistakes.push_back({"", "", fmt::format("more than {} tunnels", kMaxTunnels)});
    return;
  }
  std::set<std::string> seen;
  for (const auto& pair : node) {
    const std::string name = NameForMistake(pair.first);
    const auto mistake = [&](std::string key, std::string text) {
      mistakes.push_back({name, std::move(key), std::move(text)});
    };
    if (!pair.first.IsScalar() || !IsTunnelName(pair.first.Scalar())) {
      mistake("", "a name holds 1 to 64 letters, digits, '-', '_' or '.', and starts with a letter, digit or '_'");
      continue;
    }
    // The first use of a name wins. The name is claimed before its value is checked, so a repeat
    // is reported even when the first one was not a mapping.
    if (!seen.insert(name).second) {
      mistake("", "defined twice");
      continue;
    }
    if (!pair.second.IsMap()) {
      mistake("", "must be a mapping of keys (proto, addr, ...), not " +
                      (pair.second.IsScalar() ? std::string("text") : Describe(pair.second)));
      continue;
    }
    TunnelEntry entry{.Name = name};
    // The known keys in file order, including those whose value was wrong or null, so that a tcp
    // tunnel is told about each http-only key it mentions.
    std::vector<std::pair<std::string, const KeyRule*>> given;
    std::set<std::string> misread;
    for (const auto& field : pair.second) {
      if (!field.first.IsScalar()) {
        mistake("", "a key must be text, not " + Describe(field.first));
        continue;
      }
      const std::string& key = field.first.Scalar();
      const KeyRule* rule = nullptr;
      for (const auto& r : kRules) {
        if (key == r.key) rule = &r;
      }
      if (!rule) {
        // An unknown key may hold any text, so it is escaped and cut to 40 bytes before it is
        // shown.
        mistake(fmt::format("{:?}", key.size() > 40 ? key.substr(0, 40) + "..." : key), "unknown key");
        continue;
      }
      given.emplace_back(key, rule);
      if (auto wrong = DecodeValue(*rule, field.second, entry)) {
        mistake(key, *wrong);
        misread.insert(key);
      }
    }
    // A key already named for its value is not reported missing as well.
    const auto missing = [&](const std::string& key, std::string text) {
      if (!misread.contains(key)) mistake(key, std::move(text));
    };
    // What else is required depends on proto, so with proto missing or unknown the addr and
    // file-server checks are skipped.
    if (entry.Proto.empty()) {
      missing("proto", "missing: http or tcp");
    } else if (entry.Proto != "http" && entry.Proto != "tcp") {
      mistake("proto", fmt::format("must be http or tcp, not {}", Quoted(entry.Proto, false)));
    } else if (entry.Proto == "tcp") {
      for (const auto& [key, rule] : given) {
        if (rule->httpOnly) mistake(key, "applies to http tunnels only");
      }
      if (entry.Addr.empty()) missing("addr", "missing: the port or host:port to publish");
    } else if (entry.Addr.empty() && entry.FileServer.empty()) {
      // A file-server that could not be read still shows that a folder was meant, so asking for
      // addr as well would mislead.
      if (!misread.contains("file-server")) {
        missing("addr", "missing: the port or host:port to publish, or file-server with a folder");
      }
    } else if (!entry.Addr.empty() && !entry.FileServer.empty()) {
      mistake("file-server", "addr and file-server exclude each other");
    }
    entries.push_back(std::move(entry));
  }
}

}  // namespace lumo::client
