// Replays the saved corpus of the API-answer fuzz target through the same function, so every
// input that once mattered keeps being decoded (and its properties checked) in every build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "api_json_target.h"

namespace {

TEST(ApiJsonFuzzCorpus, EverySavedInputDecodesWithoutBreakingAProperty) {
  std::size_t replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(LUMO_API_JSON_CORPUS)) {
    std::ifstream file(entry.path(), std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    SCOPED_TRACE(entry.path().filename().string());
    lumo::fuzz::DecodeApiAnswer(content.str());
    ++replayed;
  }
  EXPECT_GE(replayed, 10u);
}

}  // namespace
