#include "httpext/header_block.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "httpext/history_json.h"

namespace lumo::httpext {
namespace {

struct Line {
  std::string name;
  std::string value;
};

HeaderMap MapOf(const std::vector<Line>& lines) {
  HeaderMap header;
  for (const auto& line : lines) header.Add(line.name, line.value);
  return header;
}

std::vector<std::pair<std::string, std::vector<std::string>>> Listed(const auto& fields) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const auto& field : fields) {
    out.emplace_back(std::string(field.name), std::vector<std::string>(field.values.begin(), field.values.end()));
  }
  return out;
}

const std::vector<std::vector<Line>> kHeads = {
    {},
    {{"Content-Type", "text/plain"}},
    {{"set-cookie", "a=1"}, {"X-A", ""}, {"Set-Cookie", "b=2"}, {"x-a", "second"}},
    // A name that is not a token is kept as it came and never written out; a line break in a
    // value is blanked by the map before the block sees it.
    {{"Bad Name", "v"}, {"X-Line", "a\r\nInjected: 1"}, {"Z", std::string("\0\xff\x7f", 3)}},
    {{"Long", std::string(70000, 'v')}, {"Accept", "*/*"}, {"Accept", "text/html"}, {"Accept", ""}},
};

TEST(HeaderBlock, HoldsWhatTheMapHeldInOrder) {
  for (const auto& lines : kHeads) {
    const HeaderMap map = MapOf(lines);
    const HeaderBlock block(map);
    EXPECT_EQ(Listed(block.Fields()), Listed(map.Fields()));

    std::size_t values = 0;
    std::size_t text = 0;
    for (const auto& field : map.Fields()) {
      values += field.values.size();
      text += field.name.size();
      for (const auto& value : field.values) text += value.size();
    }
    EXPECT_EQ(block.FieldCount(), map.Fields().size());
    EXPECT_EQ(block.ValueCount(), values);
    EXPECT_EQ(block.TextBytes(), text);
    EXPECT_EQ(block.Empty(), map.Empty());

    // Back as a map it sends the same lines and serves the same JSON as the map it came from.
    const HeaderMap back = block.ToMap();
    std::string sent;
    std::string sentBack;
    AppendHeaderLines(sent, map);
    AppendHeaderLines(sentBack, back);
    EXPECT_EQ(sentBack, sent);
    std::string json;
    std::string jsonBlock;
    AppendHeaderJSON(json, map);
    AppendHeaderJSON(jsonBlock, block);
    EXPECT_EQ(jsonBlock, json);
  }
}

TEST(HeaderBlock, LooksUpAsTheMapDoes) {
  const HeaderMap map = MapOf(kHeads[2]);
  const HeaderBlock block(map);
  for (std::string_view name : {"Set-Cookie", "SET-COOKIE", "x-a", "X-A", "Content-Type", "", "X"}) {
    EXPECT_EQ(block.Get(name), map.Get(name)) << name;
    EXPECT_EQ(block.Has(name), map.Has(name)) << name;
    const auto values = block.Values(name);
    ASSERT_EQ(values.has_value(), map.Values(name) != nullptr) << name;
    if (values) {
      EXPECT_EQ(std::vector<std::string_view>(values->begin(), values->end()),
                std::vector<std::string_view>(map.Values(name)->begin(), map.Values(name)->end()));
    }
  }
  EXPECT_EQ(block.Get("X-A"), "");  // present, with an empty first value
  EXPECT_TRUE(block.Has("X-A"));
}

TEST(HeaderBlock, AddAndCopiesBehaveAsTheMap) {
  HeaderMap map;
  HeaderBlock block;
  for (const auto& line : kHeads[4]) {
    map.Add(line.name, line.value);
    block.Add(line.name, line.value);
  }
  map.Add("accept", "last");
  block.Add("accept", "last");
  EXPECT_EQ(Listed(block.Fields()), Listed(map.Fields()));

  HeaderBlock copy = block;
  block = HeaderBlock(HeaderMap{});
  EXPECT_TRUE(block.Empty());
  EXPECT_EQ(Listed(copy.Fields()), Listed(map.Fields()));
  EXPECT_EQ(copy.Get("Long").size(), 70000u);
}

}  // namespace
}  // namespace lumo::httpext
