// Decoding and encoding of the service's records: exact keys and types, the leniency the
// service relies on (unknown keys, missing keys, nulls) and the strictness a hostile answer
// needs (wrong types, out-of-range numbers, deep nesting, invalid UTF-8).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/connect.h"
#include "core/domain.h"
#include "core/enums.h"
#include "core/system_settings.h"
#include "core/tunnel.h"
#include "core/user.h"
#include "status_matchers.h"

namespace lumo::core {
namespace {

using lumo::testing::FailsWith;
using lumo::testing::IsOk;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// For literals known to parse: the result is unwrapped without a check.
Time At(const char* text) { return Time::Parse(text).value(); }

// The numbers sit at the edges of their types: the id is the largest int64 and the amount the
// largest uint64. Neither would survive a trip through a double, which would round the id up to
// 9223372036854775808. The unknown key holds nested values, so skipping it means skipping a whole
// subtree.
TEST(UserRecord, DecodesEveryKeyOfTheNestedRecords) {
  const char* text = R"({
    "id": 9223372036854775807, "name": "alice", "active": true, "email": "alice@example.com",
    "token": {"token": "tok", "created_at": "2023-01-02T03:04:05Z"},
    "is_admin": true, "created_at": "2022-05-06T07:08:09.25+02:00",
    "subscription": {"id": 7, "active": true, "created_at": "2023-01-01T00:00:00Z",
      "expired_at": "2023-12-31T23:59:59Z", "periodic_payment": true, "periodic_payment_title": "monthly",
      "plan": {"id": 3, "name": "Pro", "code": "pro", "amount": 18446744073709551615, "currency": "EUR",
        "domain_limit": -1, "tunnel_limit": 10, "period_in_days": 30, "available_to_users": true}},
    "is_email_verified": true, "unknown_key": {"deep": [1, 2, 3]}})";
  User user;
  ASSERT_THAT(DecodeJsonText(text, user), IsOk());

  // Built by hand and compared as a whole, so a key that is not read leaves a default value behind
  // and fails the test.
  User expected;
  expected.ID = 9223372036854775807;
  expected.Name = "alice";
  expected.Active = true;
  expected.Email = "alice@example.com";
  expected.Token = UserToken{"tok", At("2023-01-02T03:04:05Z")};
  expected.IsAdmin = true;
  expected.CreatedAt = At("2022-05-06T07:08:09.25+02:00");
  expected.Subscription = Subscription{
      .ID = 7,
      .Plan = Plan{3, "Pro", "pro", 18446744073709551615u, "EUR", -1, 10, 30, true},
      .Active = true,
      .CreatedAt = At("2023-01-01T00:00:00Z"),
      .ExpiredAt = At("2023-12-31T23:59:59Z"),
      .PeriodicPayment = true,
      .PeriodicPaymentTitle = "monthly",
  };
  expected.IsEmailVerified = true;
  EXPECT_EQ(user, expected);
}

TEST(UserRecord, MissingKeysAndNullsLeaveFieldsEmpty) {
  User user;
  // A null is accepted for a string, a number and a nested record alike, and leaves the same value
  // as a missing key does.
  ASSERT_THAT(DecodeJsonText(R"({"name": null, "subscription": null, "token": null, "id": null})", user), IsOk());
  EXPECT_EQ(user, User{});

  // A JSON null as the whole answer decodes to nothing at all, as an empty object does.
  ASSERT_THAT(DecodeJsonText("null", user), IsOk());
  EXPECT_EQ(user, User{});
}

// The form depends on whether a subscription is present, not on its active flag. The end date is
// printed as day.month.year in the offset it was sent with: 2024-01-01T01:00:00+03:00 is still 31
// December in UTC but prints as 01.01.2024. Without an end date the zero Time is printed, which
// gives 01.01.0001.
TEST(UserRecord, AccountLineForms) {
  struct Case {
    const char* name;
    const char* json;
    const char* line;
  };
  const Case cases[] = {
      {"free account", R"({"name": "alice"})", "alice (Free)"},
      {"e-mail when the name is empty", R"({"name": "", "email": "bob@example.com"})", "bob@example.com (Free)"},
      {"paid, last second of 2023 in UTC", R"({"name": "alice", "subscription": {"expired_at": "2023-12-31T23:59:59Z"}})",
       "alice (Paid till 31.12.2023)"},
      {"date in the offset the service sent",
       R"({"name": "alice", "subscription": {"expired_at": "2024-01-01T01:00:00+03:00"}})",
       "alice (Paid till 01.01.2024)"},
      {"ended subscription still shows the paid form",
       R"({"name": "alice", "subscription": {"active": false, "expired_at": "2001-02-03T04:05:06Z"}})",
       "alice (Paid till 03.02.2001)"},
      {"subscription without an end date", R"({"name": "alice", "subscription": {}})", "alice (Paid till 01.01.0001)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    User user;
    ASSERT_THAT(DecodeJsonText(c.json, user), IsOk());
    EXPECT_EQ(user.String(), c.line);
  }
}

// The duration travels as a plain count of nanoseconds: 7200000000000 divided by 1e9 is the 7200s
// expected below.
TEST(ConnectRecord, DecodesSettingsAndSessionDurationInNanoseconds) {
  Connect connect;
  ASSERT_THAT(DecodeJsonText(R"({"user_id": 1, "tunnel_id": 42, "location": "ru", "version": "1",
      "token": "otp", "address": "node.example:2222", "banner": "hi", "plan_name": "Free",
      "account_name": "a", "domain_name": "d", "session_duration": 7200000000000})",
                             connect),
              IsOk());
  EXPECT_EQ(connect, (Connect{1, 42, "ru", "1", "otp", "node.example:2222", "hi", "Free", "a", "d", 7200s}));

  // A missing duration is no error and reads as zero.
  Connect noLimit;
  ASSERT_THAT(DecodeJsonText(R"({"tunnel_id": 5})", noLimit), IsOk());
  EXPECT_EQ(noLimit.SessionDuration, 0ns);
}

TEST(TunnelAndSettingsRecords, DecodeTheirKeys) {
  Tunnel tunnel;
  ASSERT_THAT(DecodeJsonText(R"({"id": 5, "uid": "u-1", "os": "linux", "active": true,
      "public_url": "https://x.example", "protocol": "http", "location": "ru", "forwards_to": "localhost:80",
      "created_at": "2024-01-01T00:00:00Z", "started_at": "2024-01-01T00:00:01.5Z"})",
                             tunnel),
              IsOk());
  // The values are positional, so they must follow the order in which the record declares its
  // fields. The half second in started_at has to survive for the two to be equal.
  EXPECT_EQ(tunnel, (Tunnel{5, "u-1", "linux", true, "https://x.example", "http", "ru", "localhost:80",
                            At("2024-01-01T00:00:00Z"), At("2024-01-01T00:00:01.5Z")}));

  SystemSettings settings;
  ASSERT_THAT(DecodeJsonText(R"({"locations": ["ru", "eu"], "banner": "b", "version": "1.2.3"})", settings), IsOk());
  EXPECT_EQ(settings, (SystemSettings{{"ru", "eu"}, "b", "1.2.3"}));
}

TEST(DomainRecord, ListDecodesNullEmptyAndEntriesInOrder) {
  // Starts with an entry in the list, so a null has to clear what was there and not merely add
  // nothing.
  std::vector<Domain> domains{Domain{.ID = 99}};
  ASSERT_THAT(DecodeJsonText("null", domains), IsOk());
  EXPECT_TRUE(domains.empty());
  ASSERT_THAT(DecodeJsonText("[]", domains), IsOk());
  EXPECT_TRUE(domains.empty());

  ASSERT_THAT(DecodeJsonText(R"([{"id": 2, "domain": "b", "type": "wildcard", "location": "ru",
      "created_at": "2024-01-01T00:00:00Z"}, {"id": 1, "domain": "a"}])",
                             domains),
              IsOk());
  // The second entry carries only two keys, since an entry in a list may leave keys out just as a
  // single record may.
  ASSERT_EQ(domains.size(), 2u);
  EXPECT_EQ(domains[0], (Domain{2, "b", "wildcard", "ru", At("2024-01-01T00:00:00Z")}));
  EXPECT_EQ(domains[1].Domain, "a");
}

// An error names the innermost record and its key, not the path from the top: a bad amount inside
// User.subscription.plan is reported as Plan.amount. When the value should have been a record,
// only the record is named.
TEST(RecordDecoding, RefusesWrongTypesWithTheRecordAndKey) {
  struct Case {
    const char* json;
    const char* error;
  };
  // Numbers are quoted as they were written. 1.0 is refused for an integer field although its
  // value is whole, and 9223372036854775808 is one more than int64 holds. 1e400 is too large even
  // for a double, so the error speaks of overflow and not of a field.
  const Case cases[] = {
      {R"({"id": "1"})", "json: cannot decode string into field User.id of type int64"},
      {R"({"id": 1.0})", "json: cannot decode number 1.0 into field User.id of type int64"},
      {R"({"id": 9223372036854775808})", "json: cannot decode number 9223372036854775808 into field User.id of type int64"},
      {R"({"id": 1e400})", "number overflow"},
      {R"({"active": 1})", "json: cannot decode number 1 into field User.active of type bool"},
      {R"({"name": ["x"]})", "json: cannot decode array into field User.name of type string"},
      {R"({"created_at": 0})", "json: cannot decode number 0 into field User.created_at of type time"},
      {R"({"created_at": "yesterday"})", "json: field User.created_at: parsing time \"yesterday\" as RFC 3339"},
      {R"({"subscription": {"plan": {"amount": -1}}})",
       "json: cannot decode number -1 into field Plan.amount of type uint64"},
      {R"({"subscription": []})", "json: cannot decode array into Subscription"},
      {R"("alice")", "json: cannot decode string into User"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    User user;
    EXPECT_THAT(DecodeJsonText(c.json, user), FailsWith(HasSubstr(c.error)));
  }

  // The remaining cases cover types that User does not have: a duration, a list of strings and a
  // list of records.
  Connect connect;
  EXPECT_THAT(DecodeJsonText(R"({"session_duration": 1.5})", connect),
              FailsWith("json: cannot decode number 1.5 into field Connect.session_duration of type duration in "
                        "integer nanoseconds"));
  SystemSettings settings;
  // One wrong element fails the whole field, and the error names the field without the element's
  // position.
  EXPECT_THAT(DecodeJsonText(R"({"locations": ["ru", 1]})", settings),
              FailsWith("json: cannot decode number 1 into field SystemSettings.locations of type list of strings"));
  std::vector<Domain> domains;
  EXPECT_THAT(DecodeJsonText(R"({"id": 1})", domains), FailsWith("json: cannot decode object into list"));
  // The first entry is valid, yet the call still fails because of the second.
  EXPECT_THAT(DecodeJsonText(R"([{"id": 1}, 7])", domains), FailsWith("json: cannot decode number 7 into Domain"));
}

// Each error must carry the "json: " prefix along with words about the cause, so a cut-off answer
// can be told from a malformed one.
TEST(RecordDecoding, BrokenDocumentsGiveTheParsersError) {
  // The bad bytes are spliced in from ordinary literals, because a raw literal would keep \xff as
  // four characters.
  const std::pair<std::string, const char*> cases[] = {
      {"", "unexpected end of input"},
      {R"({"name": "alice")", "unexpected end of input"},
      {R"({"name": "ali)", "missing closing quote"},
      {R"({"name": "al)" "\xff" R"(ice"})", "UTF-8"},
      {"{\"name\": \"a\x01\"}", "control character"},
      {"<html>", "syntax error"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    User user;
    EXPECT_THAT(DecodeJsonText(text, user), FailsWith(::testing::AllOf(::testing::StartsWith("json: "), HasSubstr(error))));
  }
}

// Whatever follows the first complete value is not looked at, so even text that is not JSON does
// not turn the result into an error.
TEST(RecordDecoding, ReadsOnlyTheFirstValue) {
  User user;
  ASSERT_THAT(DecodeJsonText(R"({"name": "alice"} {"name": "mallory"} garbage)", user), IsOk());
  EXPECT_EQ(user.Name, "alice");
}

TEST(RecordDecoding, NestingIsBounded) {
  // Builds depth opening brackets and then as many closing ones: nested(2) is [[]]. The limit
  // itself, 64, still passes and 65 fails.
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_THAT(ParseJsonValue(nested(kMaxJsonDepth)), IsOk());
  EXPECT_THAT(ParseJsonValue(nested(kMaxJsonDepth + 1)), FailsWith("json: nesting deeper than 64 levels"));
  // Far deeper input fails the same way instead of exhausting the stack.
  User user;
  // The deep value sits under a key that User does not know, so the bound has to hold for skipped
  // values too.
  EXPECT_THAT(DecodeJsonText(R"({"x": )" + nested(1'000'000) + "}", user), FailsWith(HasSubstr("nesting deeper")));
}

TEST(RecordDecoding, TheNumberOfValuesIsBounded) {
  // Makes a list of count empty objects, such as [{},{}] for 2. Each object is one value, and the
  // list around them is one more.
  const auto emptyObjects = [](std::size_t count) {
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "{}" : ",{}";
    return text + "]";
  };
  std::vector<Domain> domains;
  // The list itself counts as one value.
  EXPECT_THAT(DecodeJsonText(emptyObjects(kMaxJsonValues - 1), domains), IsOk());
  EXPECT_EQ(domains.size(), kMaxJsonValues - 1);
  // One more object than above: 262144 objects and their list make 262145 values, one past the
  // limit.
  EXPECT_THAT(DecodeJsonText(emptyObjects(kMaxJsonValues), domains), FailsWith("json: more than 262144 values"));
}

TEST(RecordEncoding, SentRecordsAreCompactWithEveryKeyInOrderAndHtmlCharactersEscaped) {
  ConnectOptions connect{.ClientVersion = 1, .ForwardsTo = "localhost:8080", .Protocol = "http", .Location = "ru",
                         .Token = "t<o>k&en", .OS = "linux", .Arch = "amd64"};
  // The subdomain was never set and is still written, as an empty string: no key is left out for
  // being empty.
  EXPECT_EQ(EncodeJson(connect),
            R"({"client_version":1,"forwards_to":"localhost:8080","protocol":"http","location":"ru",)"
            R"("subdomain":"","token":"t\u003co\u003ek\u0026en","os":"linux","arch":"amd64"})");
  EXPECT_EQ(EncodeJson(DomainAddOptions{.Location = "ru", .Subdomain = "my-app"}),
            R"({"location":"ru","subdomain":"my-app"})");
  // Zero numbers are written as well.
  EXPECT_EQ(EncodeJson(DomainListOptions{}), R"({"page_size":0,"page":0})");
  EXPECT_EQ(EncodeJson(DomainAddOptions{.Location = "\xff", .Subdomain = "\"\n"}),
            R"({"location":"\ufffd","subdomain":"\"\n"})");
}

// A number that matches no enumerator, above or below the known ones, gives an empty text, which
// differs from the "unknown" of Location::Unknown.
TEST(Enumerations, TextForms) {
  EXPECT_EQ(ToString(Location::Unknown), "unknown");
  EXPECT_EQ(ToString(Location::Ru), "ru");
  EXPECT_EQ(ToString(static_cast<Location>(2)), "");
  EXPECT_EQ(ToString(DomainType::Dynamic), "dynamic");
  EXPECT_EQ(ToString(DomainType::Static), "static");
  EXPECT_EQ(ToString(static_cast<DomainType>(-1)), "");
  EXPECT_EQ(ToString(BannerPosition::None), "none");
  EXPECT_EQ(ToString(BannerPosition::CliTop), "cli_top");
  EXPECT_EQ(ToString(BannerPosition::WebTop), "web_top");
  EXPECT_EQ(ToString(static_cast<BannerPosition>(3)), "");
}

}  // namespace
}  // namespace lumo::core
