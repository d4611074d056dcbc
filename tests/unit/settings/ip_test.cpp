/*
 * Pins down how address and network texts are parsed and printed. A table runs each text through
 * ParseIP and compares String() with the one canonical spelling, or expects a refusal. Two further
 * tests parse networks with ParseCIDR, probe Contains with addresses from ParseIP, and check the
 * error text of refused entries.
 */
#include "core/ip.h"

#include <gtest/gtest.h>

namespace lumo::core {
namespace {

TEST(ParseIP, AcceptsCanonicalAndRefusesOddForms) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"255.255.255.255", "255.255.255.255"},
      {"10.0.100.9", "10.0.100.9"},
      {"::ffff:10.1.2.3", "10.1.2.3"},       // mapped form prints as IPv4
      {"::FFFF:a01:203", "10.1.2.3"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},  // longest zero run wins
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"01.2.3.4", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.256", nullptr},
      {" 1.2.3.4", nullptr},
      {"1.2.3.4 ", nullptr},
      {"fe80::1%eth0", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1::2::3", nullptr},
      {"12345::", nullptr},
      {":1", nullptr},
      {"1:", nullptr},
      {"", nullptr},
      {"example.com", nullptr},
  };
  for (const auto& c : cases) {
    auto ip = ParseIP(c.text);
    if (c.want == nullptr) {
      EXPECT_FALSE(ip.has_value()) << c.text;
    } else {
      // ASSERT leaves the test at once, so a refused text never reaches the dereference on the
      // next line; the cases after it then go unchecked.
      ASSERT_TRUE(ip.has_value()) << c.text;
      EXPECT_EQ(ip->String(), c.want) << c.text;
    }
  }
}

TEST(ParseCIDR, ReducesToNetworkAndMatchesOnlyItsFamily) {
  auto net = ParseCIDR("192.168.129.23/17");
  ASSERT_TRUE(net.has_value());
  EXPECT_EQ(net->String(), "192.168.128.0/17");
  EXPECT_TRUE(net->Contains(*ParseIP("192.168.200.1")));
  EXPECT_TRUE(net->Contains(*ParseIP("::ffff:192.168.200.1")));
  EXPECT_FALSE(net->Contains(*ParseIP("192.169.0.1")));

  auto v6 = ParseCIDR("2001:db8::/32");
  ASSERT_TRUE(v6.has_value());
  EXPECT_TRUE(v6->Contains(*ParseIP("2001:db8:ffff::1")));
  EXPECT_FALSE(v6->Contains(*ParseIP("2001:db9::1")));
  EXPECT_FALSE(v6->Contains(*ParseIP("1.2.3.4")));

  // Zero prefix bits match every IPv4 address, so the refusal of ::1 can come only from its
  // family.
  auto all4 = ParseCIDR("0.0.0.0/0");
  ASSERT_TRUE(all4.has_value());
  EXPECT_TRUE(all4->Contains(*ParseIP("8.8.8.8")));
  EXPECT_FALSE(all4->Contains(*ParseIP("::1")));
}

TEST(ParseCIDR, RefusesWithTheEntryInTheText) {
  for (const char* text : {"10.0.0.1", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/+8", "::/129",
                           "x/8", "10.0.0.0/8/8", "10.0.0.0 /8"}) {
    auto net = ParseCIDR(text);
    ASSERT_FALSE(net.has_value()) << text;
    EXPECT_EQ(net.error().Text(), std::string("invalid CIDR address: ") + text);
  }
}

}  // namespace
}  // namespace lumo::core
