// The configuration file: the user's tunnel token and API key, kept between runs.
//
// Read form: any YAML mapping; scalars are read as their text, a document that is empty or an
// explicit null reads as an empty Config. The optional "tunnels" map is read into entries
// (see tunnel_entries.h); its mistakes are kept, not raised, since most commands need only
// the credentials.
// Written form: "version", "token", "apiKey", one per line, always all three, values quoted
// whenever a YAML reader could take them for anything but the same text; then every other
// key of the file as it was read (the tunnels map included), so that a save loses nothing
// but comments and layout.
#pragma once

#include <string>
#include <vector>

#include "client/tunnel_entries.h"
#include "core/error.h"

namespace lumo::client {

struct Config {
  std::string Version;
  std::string Token;
  std::string ApiKey;
  std::vector<TunnelEntry> Tunnels;
  std::vector<TunnelMistake> TunnelMistakes;
  // The file's other top-level keys (the tunnels map included), as the YAML text of a block
  // mapping in the file's order; empty when there are none. Saves append it unchanged.
  std::string Others;

  friend bool operator==(const Config&, const Config&) = default;
};

// ParseConfig decodes the file's text.
[[nodiscard]] core::Result<Config> ParseConfig(const std::string& text);

// EncodeConfig renders the written form.
[[nodiscard]] std::string EncodeConfig(const Config& config);

// LoadConfigFromFile reads path; a missing file gives an empty Config.
[[nodiscard]] core::Result<Config> LoadConfigFromFile(const std::string& path);

// SaveConfigToFile sets config.Version to "1" and replaces the file atomically: a temporary
// file with owner-only permission in the same folder, flushed, then renamed over the old one,
// so a crash never leaves half a file and the credentials are never readable by others.
[[nodiscard]] core::Status SaveConfigToFile(const std::string& path, Config& config);

}  // namespace lumo::client
