// A test that needs a real peer (OpenSSH sshd, paramiko) skips, saying why, where the peer
// cannot run; under CI=true it fails instead, so that a green CI run means the peer was met.
#pragma once

#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

namespace lumo::testing {

[[nodiscard]] inline bool PeersMustRun() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace lumo::testing

// LUMO_SKIP_WITHOUT_PEER(why) returns from the test (or SetUp) after skipping or failing.
#define LUMO_SKIP_WITHOUT_PEER(why)                                         \
  if (::lumo::testing::PeersMustRun()) {                                    \
    GTEST_FAIL() << "CI=true, yet this test cannot run its peer: " << why; \
  } else                                                                    \
    GTEST_SKIP() << why
