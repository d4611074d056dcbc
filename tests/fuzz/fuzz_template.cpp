// Input: a template text, a NUL, then a value. A parsed template must render the value
// without letting any of its markup characters through.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "front/template.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto nul = in.find('\0');
  const std::string_view text = in.substr(0, nul);
  const std::string_view value = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  auto page = lumo::front::Template::Parse("fuzz.html", text);
  if (!page) return 0;
  const std::string plain = page->Render({});
  const std::string filled = page->Render({{"Key", std::string(value)}, {"IP", std::string(value)}});
  // Whatever a value holds, it adds no '<', '>', '"', '\'' or NUL of its own.
  for (char c : std::string_view("<>\"'")) {
    const auto count = [c](const std::string& s) { return std::count(s.begin(), s.end(), c); };
    if (count(filled) != count(plain)) std::abort();
  }
  if (std::count(filled.begin(), filled.end(), '\0') != std::count(plain.begin(), plain.end(), '\0')) std::abort();
  return 0;
}
