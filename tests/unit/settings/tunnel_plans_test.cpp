/*
 * Feeds YAML settings through ParseConfig into PlanTunnels and checks both things it returns: the
 * plans for usable tunnels and the mistakes for the rest. Read supplies the parsed config, and
 * Mistakes turns the reports into plain strings for comparison. One test covers entries that break
 * the rules, the other how an entry's options combine with the defaults passed in.
 */
#include "cmd/tunnel_plans.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lumo::cmd {
namespace {

std::vector<std::string> Mistakes(const TunnelPlans& plans) {
  std::vector<std::string> out;
  for (const auto& m : plans.mistakes) out.push_back(m.String());
  return out;
}

client::Config Read(const std::string& text) {
  auto config = client::ParseConfig(text);
  // The error text is streamed only when the expectation fails, so error() is not called on a good
  // config. A failed parse marks the test and goes on with an empty Config.
  EXPECT_TRUE(config.has_value()) << config.error().Text();
  return config.value_or(client::Config{});
}

TEST(TunnelPlans, ValuesAreCheckedByTheCommandsOwnRulesKeyByKey) {
  // Every list mistake is reported, each under its key, with the command's own message.
  const auto plans = PlanTunnels(Read("tunnels:\n"
                                      "  web:\n"
                                      "    proto: http\n"
                                      "    addr: 8080\n"
                                      "    basic-auth: ['ann:pw', 'no-colon-secret']\n"
                                      "    cidr-allow: [10.0.0.0/8, 10.0.0.1]\n"
                                      "    cidr-deny: nonsense\n"
                                      "    request-header: X-A\n"
                                      "    response-header: [ok:1, X-B]\n"
                                      "  db:\n"
                                      "    proto: tcp\n"
                                      "    addr: 'host:port'\n"
                                      "  good:\n"
                                      "    proto: tcp\n"
                                      "    addr: '[::1]:5432'\n"),
                                 {}, "http://api.test");
  // ElementsAre also fixes the order: tunnels as written, and within web the keys as listed here.
  // Entry numbers count from 1, so 'no-colon-secret', the second in its list, is entry 2, and a
  // lone value such as X-A is treated as a list of one, entry 1.
  EXPECT_THAT(Mistakes(plans),
              ::testing::ElementsAre(
                  "tunnel web: basic-auth: Failed to parse basic-auth entry 2, incorrect format",
                  "tunnel web: cidr-allow: Failed to parse CIDR 10.0.0.1: invalid CIDR address: 10.0.0.1",
                  "tunnel web: cidr-deny: Failed to parse CIDR nonsense: invalid CIDR address: nonsense",
                  "tunnel web: request-header: Failed to parse request header entry 1, incorrect format",
                  "tunnel web: response-header: Failed to parse response header entry 2, incorrect format",
                  "tunnel db: addr: parse \"http://host:port\": invalid port \":port\" after host"));
  // The refused basic-auth entry may hold a password, so the message names its position and must
  // not quote it.
  for (const auto& m : plans.mistakes) EXPECT_EQ(m.Text.find("no-colon-secret"), std::string::npos);
  ASSERT_EQ(plans.plans.size(), 1u);
  EXPECT_EQ(plans.plans[0].name, "good");
  EXPECT_EQ(plans.plans[0].localURL.host, "::1");
  EXPECT_EQ(plans.plans[0].localURL.port, "5432");
}

TEST(TunnelPlans, EntryOptionsOverTheDefaults) {
  httpCommandOptions defaults;
  defaults.tunnelToken = "tok";
  defaults.tunnelLocation = "ru";
  defaults.inspectEnabled = true;
  const auto plans = PlanTunnels(Read("tunnels:\n"
                                      "  a: {proto: http, addr: 3000, location: eu, inspect: false, rate-limit: 5,\n"
                                      "      key-auth: k1, verify-webhook: github, verify-webhook-secret: s}\n"
                                      "  b: {proto: http, file-server: ./site}\n"),
                                 defaults, "http://api.test");
  // front() is evaluated only when the check fails, that is, when the vector has an element.
  ASSERT_TRUE(plans.mistakes.empty()) << plans.mistakes.front().String();
  ASSERT_EQ(plans.plans.size(), 2u);
  const auto& a = plans.plans[0].http;
  EXPECT_EQ(a.tunnelToken, "tok");
  EXPECT_EQ(a.tunnelLocation, "eu");
  EXPECT_FALSE(a.inspectEnabled);
  EXPECT_EQ(a.rateLimitValue, 5);
  EXPECT_EQ(a.keyAuthList, std::vector<std::string>{"k1"});
  EXPECT_EQ(a.verifyWebhookProvider, "github");
  EXPECT_EQ(a.verifyWebhookSecret, "s");
  EXPECT_EQ(plans.plans[0].localURL.text, "http://127.0.0.1:3000");
  const auto& b = plans.plans[1];
  EXPECT_EQ(b.http.tunnelLocation, "ru");
  EXPECT_TRUE(b.http.inspectEnabled);
  EXPECT_EQ(b.http.fileServerDir, "./site");
  // With file-server in place of addr, the plan's addr stays empty and no mistake is reported.
  EXPECT_EQ(b.addr, "");
}

}  // namespace
}  // namespace lumo::cmd
