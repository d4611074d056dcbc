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

// Encoded holds a block and the copy of the bytes a draft wrote for it; it stays where it was made.
struct Encoded {
  explicit Encoded(const HeaderMap& map) {
    HeaderBlock::Draft draft;
    const HeaderBlock::Placed placed = draft.Add(map);
    bytes = std::string(draft.Bytes());
    block = HeaderBlock::Over(bytes.data(), placed);
  }
  Encoded(const Encoded&) = delete;
  std::string bytes;
  HeaderBlock block;
};

const std::vector<std::vector<Line>> kHeads = {
    {},
    {{"Content-Type", "text/plain"}},
    {{"set-cookie", "a=1"}, {"X-A", ""}, {"Set-Cookie", "b=2"}, {"x-a", "second"}},
    // A name that is not a token is kept as it came and never written out; a line break in a
    // value is blanked by the map before the block sees it.
    {{"Bad Name", "v"}, {"X-Line", "a\r\nInjected: 1"}, {"Z", std::string("\0\xff\x7f", 3)}},
    {{"Long", std::string(70000, 'v')}, {"Accept", "*/*"}, {"Accept", "text/html"}, {"Accept", ""}},
    // Texts of every length around the copies done in place (up to 16 bytes).
    {{"A", "12"}, {"Ab", "12345"}, {"Abc", "1234567"}, {"Abcdefg", "123456789"}, {"Abcdefgh", "0123456789abcdef"},
     {"Abcdefghijklmnopq", "0123456789abcdefg"}},
};

TEST(HeaderBlock, HoldsWhatTheMapHeldInOrder) {
  for (const auto& lines : kHeads) {
    const HeaderMap map = MapOf(lines);
    const Encoded encoded(map);
    const HeaderBlock& block = encoded.block;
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
  const Encoded encoded(map);
  const HeaderBlock& block = encoded.block;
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

// An entry's heads are drafted back to back and copied whole: each block reads as its map over
// the copy however the draft grew on the way (a 70,000-byte value outgrows the first room, and
// the room kept after it), and a cleared draft starts again from its beginning.
TEST(HeaderBlock, DraftedBlocksReadAsTheirMapsOverACopy) {
  std::vector<HeaderMap> maps;
  for (const auto& lines : kHeads) maps.push_back(MapOf(lines));
  HeaderBlock::Draft draft;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    draft.Clear();
    std::vector<HeaderBlock::Placed> placed;
    for (const auto& map : maps) placed.push_back(draft.Add(map));
    const std::string copy(draft.Bytes());
    std::size_t offset = 0;
    for (std::size_t i = 0; i < maps.size(); ++i) {
      EXPECT_EQ(placed[i].offset, offset);
      offset += placed[i].bytes;
      const HeaderBlock block = HeaderBlock::Over(copy.data(), placed[i]);
      EXPECT_EQ(Listed(block.Fields()), Listed(maps[i].Fields()));
      EXPECT_EQ(block.FieldCount(), maps[i].Fields().size());
      EXPECT_EQ(block.Bytes(), placed[i].bytes);
    }
    EXPECT_EQ(offset, copy.size());
  }
  EXPECT_TRUE(HeaderBlock().Empty());
  EXPECT_EQ(HeaderBlock().Get("A"), "");
  EXPECT_TRUE(HeaderBlock().Fields().empty());
}

}  // namespace
}  // namespace lumo::httpext
