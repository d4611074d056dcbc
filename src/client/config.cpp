#include "client/config.h"

#include <cstdint>
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "client/tunnels_yaml.h"
#include "pathext/small_file.h"
#include "stringext/utf8.h"

namespace lumo::client {
namespace {

core::Result<std::string> ReadScalar(const YAML::Node& root, const char* key) {
  const YAML::Node value = root[key];
  if (!value || value.IsNull()) return std::string();
  if (!value.IsScalar()) {
    return core::Fail(fmt::format("yaml: line {}: cannot read a {} as text for key \"{}\"", value.Mark().line + 1,
                                  value.IsSequence() ? "list" : "mapping", key));
  }
  return value.Scalar();
}

// A plain scalar is used only when no YAML 1.1 or 1.2 reader would resolve it to a
// number, boolean or null, or trip over an indicator character.
bool NeedsQuotes(const std::string& value) {
  if (value.empty()) return true;
  for (const char c : value) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '-' || c == '.' || c == '/';
    if (!safe) return true;
  }
  const char first = value.front();
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return true;
  static constexpr std::array<const char*, 22> kSpecial = {
      "y",   "Y",   "yes",  "Yes",  "YES",  "n",     "N",     "no",    "No",   "NO",   "true",
      "True", "TRUE", "false", "False", "FALSE", "on", "On",  "ON",  "off", "Off",  "OFF"};
  for (const char* word : kSpecial) {
    if (value == word) return true;
  }
  return value == "null" || value == "Null" || value == "NULL" || value == ".inf" || value == ".nan";
}

// The emitter's own rendering of a node drops the quotes that made "yes" or "0123" text, so a
// kept key is written by hand: quoted scalars quoted, plain ones plain, explicit tags kept.
// Aliases are written out in full, within a budget, so a small file of aliases cannot grow
// without bound.
constexpr std::size_t kMaxKeptNodes = 1'000'000;

bool HasControl(const std::string& text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// Deeper than any configuration needs, and shallow enough that writing it out cannot exhaust
// the stack.
constexpr std::size_t kMaxKeptDepth = 64;

core::Status EmitKept(YAML::Emitter& out, const YAML::Node& node, std::size_t& budget, std::size_t depth = 0) {
  if (budget == 0) return core::Fail("yaml: too many values to keep for the next save");
  if (depth > kMaxKeptDepth) return core::Fail(fmt::format("yaml: values nested more than {} deep", kMaxKeptDepth));
  --budget;
  switch (node.Type()) {
    case YAML::NodeType::Map:
      out << YAML::BeginMap;
      for (const auto& pair : node) {
        out << YAML::Key;
        if (auto st = EmitKept(out, pair.first, budget, depth + 1); !st) return st;
        out << YAML::Value;
        if (auto st = EmitKept(out, pair.second, budget, depth + 1); !st) return st;
      }
      out << YAML::EndMap;
      return {};
    case YAML::NodeType::Sequence:
      out << YAML::BeginSeq;
      for (const auto& item : node) {
        if (auto st = EmitKept(out, item, budget, depth + 1); !st) return st;
      }
      out << YAML::EndSeq;
      return {};
    case YAML::NodeType::Scalar:
      if (node.Tag() == "!") {
        out << YAML::DoubleQuoted << node.Scalar();
      } else if (node.Tag() == "?" || node.Tag().empty()) {
        // The emitter writes a carriage return in a plain scalar as it is, and a reader then
        // takes it for a line break: a text with controls can be no number or boolean anyway.
        if (HasControl(node.Scalar())) out << YAML::DoubleQuoted;
        out << node.Scalar();
      } else {
        out << YAML::VerbatimTag(node.Tag());
        if (HasControl(node.Scalar())) out << YAML::DoubleQuoted;
        out << node.Scalar();
      }
      return {};
    default:
      out << YAML::Null;
      return {};
  }
}

bool IsCredentialKey(const YAML::Node& key) {
  if (!key.IsScalar()) return false;
  const std::string& name = key.Scalar();
  return name == "version" || name == "token" || name == "apiKey";
}

void EmitValue(YAML::Emitter& out, const std::string& value) {
  if (NeedsQuotes(value)) {
    out << YAML::DoubleQuoted << value;
  } else {
    out << value;
  }
}

// YAML text is printable Unicode. yaml-cpp reads other bytes and controls but writes them back
// changed (U+FFFD, or not at all), so a save would quietly alter the keys it keeps: such a file
// is refused when read instead. Controls are still welcome as escapes in double quotes.
bool Printable(char32_t c) {
  return c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c <= 0x7E) || c == 0x85 ||
         (c >= 0xA0 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

core::Status CheckText(const std::string& text) {
  std::size_t line = 1;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto decoded = stringext::DecodeRune(text, pos);
    if (decoded.rune == stringext::kRuneError && decoded.size == 1) {
      return core::Fail(fmt::format("yaml: line {}: the file is not valid UTF-8", line));
    }
    if (!Printable(decoded.rune)) {
      return core::Fail(fmt::format("yaml: line {}: the control character U+{:04X} is not allowed", line,
                                    static_cast<std::uint32_t>(decoded.rune)));
    }
    if (text[pos] == '\n') ++line;
    pos += decoded.size;
  }
  return {};
}

}  // namespace

core::Result<Config> ParseConfig(const std::string& text) {
  if (auto st = CheckText(text); !st) return std::unexpected(st.error());
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return core::Fail(fmt::format("yaml: {}", e.msg));
    return core::Fail(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  }
  if (!root || root.IsNull()) return Config{};
  if (!root.IsMap()) {
    return core::Fail(fmt::format("yaml: line {}: cannot read a {} as the configuration mapping", root.Mark().line + 1,
                                  root.IsSequence() ? "list" : "text"));
  }
  Config config;
  auto version = ReadScalar(root, "version");
  if (!version) return std::unexpected(version.error());
  auto token = ReadScalar(root, "token");
  if (!token) return std::unexpected(token.error());
  auto apiKey = ReadScalar(root, "apiKey");
  if (!apiKey) return std::unexpected(apiKey.error());
  config.Version = std::move(*version);
  config.Token = std::move(*token);
  config.ApiKey = std::move(*apiKey);
  DecodeTunnels(root["tunnels"], config.Tunnels, config.TunnelMistakes);

  YAML::Emitter others;
  others << YAML::BeginMap;
  bool any = false;
  std::size_t budget = kMaxKeptNodes;
  for (const auto& pair : root) {
    if (IsCredentialKey(pair.first)) continue;
    any = true;
    others << YAML::Key;
    if (auto st = EmitKept(others, pair.first, budget); !st) return std::unexpected(st.error());
    others << YAML::Value;
    if (auto st = EmitKept(others, pair.second, budget); !st) return std::unexpected(st.error());
  }
  others << YAML::EndMap;
  if (any) config.Others = others.c_str();
  return config;
}

std::string EncodeConfig(const Config& config) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "version" << YAML::Value << YAML::DoubleQuoted << config.Version;
  out << YAML::Key << "token" << YAML::Value;
  EmitValue(out, config.Token);
  out << YAML::Key << "apiKey" << YAML::Value;
  EmitValue(out, config.ApiKey);
  out << YAML::EndMap;
  // Others is a block mapping at the top level, so its lines continue this one.
  std::string text = std::string(out.c_str()) + "\n";
  if (!config.Others.empty()) text += config.Others + "\n";
  return text;
}

core::Result<Config> LoadConfigFromFile(const std::string& path) {
  // Credentials only: anything this large is not our file.
  constexpr std::size_t kMaxConfigBytes = 1 << 20;
  auto text = pathext::ReadSmallFile(path, kMaxConfigBytes);
  if (!text) return std::unexpected(text.error());
  if (!*text) return Config{};
  return ParseConfig(**text);
}

core::Status SaveConfigToFile(const std::string& path, Config& config) {
  config.Version = "1";
  return pathext::WriteFileAtomic(path, EncodeConfig(config));
}

}  // namespace lumo::client
