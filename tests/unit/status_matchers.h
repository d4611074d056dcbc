// Matchers for core::Result and core::Status: "ok" (and holds a value) and "fails with this
// text" (optionally this kind). On a mismatch they print the error's text.
#pragma once

#include <gmock/gmock.h>

#include <string>

#include "core/error.h"

namespace lumo::testing {

MATCHER(IsOk, "is ok") {
  if (arg.has_value()) return true;
  *result_listener << "fails with \"" << arg.error().Text() << "\"";
  return false;
}

MATCHER_P(IsOkAndHolds, value_matcher, "is ok and holds a matching value") {
  if (!arg.has_value()) {
    *result_listener << "fails with \"" << arg.error().Text() << "\"";
    return false;
  }
  return ::testing::ExplainMatchResult(value_matcher, *arg, result_listener);
}

MATCHER_P(FailsWith, text_matcher, "fails with a matching text") {
  if (arg.has_value()) {
    *result_listener << "is ok";
    return false;
  }
  *result_listener << "fails with \"" << arg.error().Text() << "\"";
  return ::testing::ExplainMatchResult(text_matcher, arg.error().Text(), result_listener);
}

MATCHER_P2(FailsWithKind, kind, text_matcher, "fails with this kind and a matching text") {
  if (arg.has_value()) {
    *result_listener << "is ok";
    return false;
  }
  *result_listener << "fails with kind \"" << std::string(arg.error().Kind()) << "\" and \"" << arg.error().Text()
                   << "\"";
  return arg.error().Is(kind) && ::testing::ExplainMatchResult(text_matcher, arg.error().Text(), result_listener);
}

}  // namespace lumo::testing
