/*
 * Compares the whole JSON text from TunnelSettingsJSON for a nearly empty record and a filled one,
 * so field order, spacing and escaping are all fixed.
 */
#include "core/tunnel_settings.h"

#include <gtest/gtest.h>

namespace lumo::core {
namespace {

TEST(TunnelSettingsJSON, EmptyRecordHasNullsAndZero) {
  TunnelSettings s;
  s.TunnelAddress = "https://api.example";
  s.TunnelLocation = "ru";
  EXPECT_EQ(TunnelSettingsJSON(s),
            R"({"request_headers":null,"response_headers":null,"basic_auth_users":null,"auth_keys":null,)"
            R"("cidr_allow":null,"cidr_deny":null,"file_server_dir":"","verify_webhook_provider":"",)"
            R"("rate_limit_value":0,"tunnel_address":"https://api.example","tunnel_location":"ru"})");
}

TEST(TunnelSettingsJSON, MapsByKeyListsInOrderTextEscaped) {
  TunnelSettings s;
  // std::map puts A (65) before b (98), so the output order differs from the order written here.
  s.RequestHeaders = std::map<std::string, std::string>{{"b", "2"}, {"A", "<1>"}};
  // Set but empty gives {} and, for CidrDeny below, [], unlike the null of a value never set.
  s.ResponseHeaders = std::map<std::string, std::string>{};
  s.BasicAuthUsers = std::vector<std::string>{"zed", "amy", "zed"};
  // This map holds the passwords; it must leave no trace in the JSON, which carries only the user
  // names.
  s.BasicAuthUsersMap = std::map<std::string, std::string>{{"zed", "secret-password"}};
  s.AuthKeys = std::vector<std::string>{"abc...xyz"};
  s.CidrAllow = std::vector<std::string>{"10.0.0.0/8"};
  s.CidrDeny = std::vector<std::string>{};
  s.FileServerDir = "./a&b";
  s.VerifyWebhookProvider = "GitHub";
  s.RateLimitValue = 20;
  const std::string json = TunnelSettingsJSON(s);
  EXPECT_EQ(json,
            R"({"request_headers":{"A":"\u003c1\u003e","b":"2"},"response_headers":{},)"
            R"("basic_auth_users":["zed","amy","zed"],"auth_keys":["abc...xyz"],"cidr_allow":["10.0.0.0/8"],)"
            R"("cidr_deny":[],"file_server_dir":"./a\u0026b","verify_webhook_provider":"GitHub",)"
            R"("rate_limit_value":20,"tunnel_address":"","tunnel_location":""})");
  EXPECT_EQ(json.find("secret-password"), std::string::npos);
}

}  // namespace
}  // namespace lumo::core
