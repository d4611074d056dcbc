/*
 * Decides whether a node's host key is accepted, looking first at the keys held in memory, then at
 * the file, and adding the key when neither names the address. Check turns the address into a
 * pattern and the key blob into base64, then compares text alone. The map in memory is filled only
 * after the file has failed, so with a working file each new call reads it afresh. Check holds mu_
 * from the first lookup to the write, which keeps two callers of one object from overwriting each
 * other's new lines.
 */
#include "client/known_hosts.h"

#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "logging/logger.h"
#include "pathext/small_file.h"

namespace lumo::client {
namespace {

// A known_hosts file of ours holds a handful of lines; this guards against a stray huge file.
constexpr std::size_t kMaxKnownHostsBytes = 4 << 20;

std::string Base64(std::string_view data) {
  // EVP_EncodeBlock writes four characters for each started group of three bytes and then a NUL,
  // hence the extra 1: 32 bytes need 4 * 11 + 1 = 45. The length it returns leaves the NUL out, so
  // the resize below drops it.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The views point into the text given to ParseLine and are good only while that text lives.
struct Line {
  std::string_view hosts, type, key;
};

// ParseLine splits "hosts type base64 [comment]"; comments, markers and short lines give nothing.
bool ParseLine(std::string_view line, Line& out) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (pos < line.size() && fields.size() < 3) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    const std::size_t start = pos;
    while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t') ++pos;
    if (pos > start) fields.push_back(line.substr(start, pos - start));
  }
  if (fields.size() < 3 || fields[0].starts_with('#') || fields[0].starts_with('@')) return false;
  out = {fields[0], fields[1], fields[2]};
  return true;
}

// Compares whole names between commas, exactly: "a,b" matches "a" or "b". Wildcards and hashed
// names are not interpreted.
bool NamesHost(std::string_view hosts, std::string_view pattern) {
  std::size_t pos = 0;
  while (pos <= hosts.size()) {
    const std::size_t comma = hosts.find(',', pos);
    const std::string_view one = hosts.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    if (one == pattern) return true;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return false;
}

bool SameText(std::string_view a, std::string_view b) {
  // The sizes must be compared first, because CRYPTO_memcmp reads a.size() bytes from both sides.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string KnownHosts::HostPattern(std::string_view host, std::uint16_t port) {
  if (port == 22) return std::string(host);
  return fmt::format("[{}]:{}", host, port);
}

// The caller holds mu_. The key is stored before warned_ is tested, so later addresses are
// remembered too, though without a log record.
void KnownHosts::trustForThisRun(const std::string& pattern, std::string_view keyType, const std::string& encoded,
                                 const core::Error& why) {
  trusted_.insert_or_assign(pattern, std::pair{std::string(keyType), encoded});
  if (warned_) return;
  warned_ = true;
  logging::Warn("Failed to record the tunnel node's host key, trusting it for this run only: {}", why.Text());
}

core::Status KnownHosts::Check(std::string_view host, std::uint16_t port, std::string_view keyType,
                               std::string_view keyBlob) {
  const std::string pattern = HostPattern(host, port);
  const std::string encoded = Base64(keyBlob);
  std::lock_guard lock(mu_);
  // An address is in memory only because the file failed earlier, and that key stays binding even
  // if the file can be read again.
  if (const auto it = trusted_.find(pattern); it != trusted_.end()) {
    if (SameText(it->second.first, keyType) && SameText(it->second.second, encoded)) return {};
    return core::Fail(fmt::format("host key for {} differs from the key it showed earlier in this run ({} offered)",
                                  pattern, keyType),
                      kErrHostKeyMismatch);
  }
  if (!path_) {
    trustForThisRun(pattern, keyType, encoded, path_.error());
    return {};
  }
  const std::string& path = *path_;
  auto file = pathext::ReadSmallFile(path, kMaxKnownHostsBytes);
  if (!file) {
    trustForThisRun(pattern, keyType, encoded, file.error());
    return {};
  }
  // An empty optional counts as empty text: the scan finds nothing and the key becomes the first
  // line.
  const std::string text = file->value_or("");

  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // With CRLF line ends, the '\r' would otherwise stick to the key of a line without a comment
    // and make it differ.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    Line parsed;
    if (!ParseLine(line, parsed) || !NamesHost(parsed.hosts, pattern)) continue;
    if (SameText(parsed.type, keyType) && SameText(parsed.key, encoded)) return {};
    // The first line that names the address decides; later ones are not read.
    return core::Fail(fmt::format("host key for {} differs from the key recorded in {} ({} offered); remove that "
                                  "line if the node's key was changed on purpose",
                                  pattern, path, keyType),
                      kErrHostKeyMismatch);
  }

  std::string updated = text;
  // Without this, the new entry would be glued to an unfinished last line.
  if (!updated.empty() && updated.back() != '\n') updated.push_back('\n');
  updated += fmt::format("{} {} {}\n", pattern, keyType, encoded);
  if (auto status = pathext::WriteFileAtomic(path, updated); !status) trustForThisRun(pattern, keyType, encoded, status.error());
  return {};
}

}  // namespace lumo::client
