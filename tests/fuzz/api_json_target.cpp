/*
 * Runs one decoder of API answers per input. DecodeApiAnswer cuts off the first byte as the choice
 * and passes the rest on as text. The record choices other than the account go through Decode and
 * only have to return, while the account, error status and time choices also pass a result to
 * Require, which ends the process when it is false.
 */
#include "api_json_target.h"

#include <cstdio>
#include <cstdlib>

#include "api/client.h"
#include "api/server_error.h"
#include "core/connect.h"
#include "core/domain.h"
#include "core/system_settings.h"
#include "core/time.h"
#include "core/tunnel.h"
#include "core/user.h"

namespace lumo::fuzz {
namespace {

void Require(bool property, const char* what) {
  if (!property) {
    std::fprintf(stderr, "broken property: %s\n", what);
    std::abort();
  }
}

template <class T>
void Decode(std::string_view text) {
  // A refusal is as good an outcome as a filled record, so the result is dropped.
  T record{};
  (void)core::DecodeJsonText(text, record);
}

}  // namespace

void DecodeApiAnswer(std::string_view input) {
  if (input.empty()) return;
  // The cast keeps bytes from 0x80 up non-negative where char is signed: 0x8A is 138, and 138 % 8
  // picks case 2. Changing the 8 sends saved inputs to other decoders.
  const unsigned selector = static_cast<unsigned char>(input.front()) % 8;
  const std::string_view text = input.substr(1);
  switch (selector) {
    case 0: {
      core::User user;
      if (core::DecodeJsonText(text, user)) {
        const std::string line = user.String();
        Require(line.ends_with(")"), "the account line ends with the plan in brackets");
      }
      break;
    }
    case 1: Decode<core::Connect>(text); break;
    case 2: Decode<core::Tunnel>(text); break;
    case 3: Decode<std::vector<core::Domain>>(text); break;
    case 4: Decode<core::Domain>(text); break;
    case 5: Decode<core::SystemSettings>(text); break;
    case 6: {
      const auto status = api::checkResponse(api::Response{.StatusCode = 500}, text);
      Require(!status.has_value(), "an error status is never accepted");
      break;
    }
    case 7: {
      if (const auto time = core::Time::Parse(text)) {
        // Values are compared, not texts, so the input may be written differently from what Format
        // prints.
        const auto again = core::Time::Parse(time->Format());
        Require(again.has_value() && *again == *time, "a parsed time survives writing and reading back");
      }
      break;
    }
  }
}

}  // namespace lumo::fuzz
