/*
 * Checks the responses built by Error, JSON and Respond, first as values and then as written out.
 * The early tests read the status, body, headers and error state straight from the response; the
 * last one runs WriteTo against a FakeWriter and looks at what arrived there, including a write
 * that fails.
 */
#include "httpext/normal_response.h"

#include <gtest/gtest.h>

#include "fakes.h"

namespace lumo::httpext {
namespace {

using lumo::testing::FakeWriter;
using lumo::testing::RunTask;

TEST(NormalResponse, ErrorCodes) {
  // The angle brackets show that error text is escaped inside the JSON body.
  const core::Error boom("boom <now>");
  const struct {
    const char* name;
    int status;
    const char* code;
    const core::Error* err;
    const char* body;
  } cases[] = {
      {"403", 403, "", nullptr, R"({"code":"Forbidden"})"},
      {"404", 404, "", nullptr, R"({"code":"NotFound"})"},
      {"500 with error", 500, "", &boom, R"({"code":"InternalServerError","error":"boom \u003cnow\u003e"})"},
      {"other status", 418, "", nullptr, R"({})"},
      {"other status with error", 400, "", &boom, R"({"error":"boom \u003cnow\u003e"})"},
      {"code replaces", 403, "HostNotAllowed", &boom, R"({"code":"HostNotAllowed","error":"boom \u003cnow\u003e"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Error(c.status, c.code, c.err);
    EXPECT_EQ(res.Code(), c.status);
    EXPECT_EQ(res.Body(), c.body);
    EXPECT_EQ(res.Header().Get("Content-Type"), "application/json");
    EXPECT_EQ(res.Error().has_value(), c.err != nullptr);
    // ErrCode gives back the code passed in, not the default derived from the status: the 500 row
    // has InternalServerError in its body but an empty ErrCode.
    EXPECT_EQ(res.ErrCode(), c.err ? c.code : "");
  }
}

TEST(NormalResponse, EncodeFailureAnswers500) {
  const core::Result<JSONText> failed = core::Fail("json: unsupported value: NaN");
  // The 200 asked for is dropped when the result holds a failure; status, body and ErrCode then
  // all describe the encode error.
  auto res = JSON(200, failed);
  EXPECT_EQ(res.Code(), 500);
  EXPECT_EQ(res.Body(), R"({"code":"Response encode error","error":"json: unsupported value: NaN"})");
  EXPECT_EQ(res.Header().Get("Content-Type"), "application/json");
  EXPECT_EQ(res.ErrCode(), "Response encode error");

  auto ok = JSON(200, JSONText{"[]"});
  EXPECT_EQ(ok.Code(), 200);
  EXPECT_EQ(ok.Body(), "[]");
  EXPECT_FALSE(ok.Error());
  EXPECT_EQ(Respond(200, std::string("plain")).Header().Fields().size(), 0u);
}

TEST(NormalResponse, WriteToReplacesHeadersAndSkipsTheBodyOf204) {
  FakeWriter w;
  w.header.Add("Content-Type", "text/html");
  w.header.Add("X-Other", "kept");
  auto res = JSON(201, JSONText{R"({"a":1})"});
  ASSERT_TRUE(RunTask(res.WriteTo(w)));
  EXPECT_EQ(w.status, 201);
  EXPECT_EQ(w.body, R"({"a":1})");
  // Comparing the whole value list shows that text/html was replaced; had the new value been
  // appended, there would be two.
  EXPECT_EQ(*w.header.Values("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(w.header.Get("X-Other"), "kept");

  FakeWriter empty;
  ASSERT_TRUE(RunTask(Respond(204, std::string("ignored")).WriteTo(empty)));
  EXPECT_EQ(empty.status, 204);
  EXPECT_EQ(empty.body, "");

  FakeWriter broken;
  // Makes the body write fail, and WriteTo must hand the writer's error text back to its caller.
  broken.failAfter = 0;
  auto st = RunTask(Respond(200, std::string("x")).WriteTo(broken));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "write: broken pipe");
}

}  // namespace
}  // namespace lumo::httpext
