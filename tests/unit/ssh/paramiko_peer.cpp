#include "ssh/paramiko_peer.h"

#include <cstdlib>

namespace lumo::ssh::testing {
namespace {

constexpr const char* kPython = "/usr/bin/python3";

std::string ScriptPath() { return std::string(LUMO_TEST_SOURCE_DIR) + "/paramiko_server.py"; }

}  // namespace

std::optional<std::string> ParamikoPeer::SkipReason() {
  if (std::system("/usr/bin/python3 -c 'import paramiko' >/dev/null 2>&1") != 0)
    return "paramiko is not installed for /usr/bin/python3 (python3-paramiko)";
  return std::nullopt;
}

ParamikoPeer::~ParamikoPeer() { Stop(); }

std::optional<std::string> ParamikoPeer::Start(const std::string& password, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kPython, ScriptPath(), "--password", password};
  argv.insert(argv.end(), args.begin(), args.end());
  if (auto err = process_.Start(argv)) return err;
  auto line = process_.ReadLine(std::chrono::steady_clock::now() + std::chrono::seconds(20));
  if (!line || line->find("\"port\": ") == std::string::npos) return "paramiko server did not start";
  port_ = static_cast<std::uint16_t>(std::atoi(line->c_str() + line->find(": ") + 2));
  return std::nullopt;
}

std::optional<std::string> ParamikoPeer::WaitEvent(const std::string& event, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string prefix = event + ": ";
  while (auto line = process_.ReadLine(deadline))
    if (line->starts_with(prefix)) return line->substr(prefix.size());
  return std::nullopt;
}

void ParamikoPeer::Stop() { process_.Stop(); }

}  // namespace lumo::ssh::testing
