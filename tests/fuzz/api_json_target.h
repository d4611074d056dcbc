// One input of the API-answer fuzz target: the first byte picks what the rest is decoded as
// (each record of the service, a list of domains, an error answer, or a time text). Shared by
// the libFuzzer entry and the unit test that replays the saved corpus.
#pragma once

#include <string_view>

namespace lumo::fuzz {

// DecodeApiAnswer decodes input and checks what must hold for any input; a broken property
// aborts, which both the fuzzer and the replay test report.
void DecodeApiAnswer(std::string_view input);

}  // namespace lumo::fuzz
