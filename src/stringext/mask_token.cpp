/*
 * Keeps one to three bytes at each end of a token, depending on its length, and hides the middle.
 */
#include "stringext/mask_token.h"

namespace lumo::stringext {

std::string MaskToken(std::string_view token) {
  const std::size_t n = token.size();
  if (n <= 4) return "<hidden>";
  // Nine bytes keep 2 per end: abcdefghi gives ab...hi.
  const std::size_t keep = n <= 8 ? 1 : n <= 14 ? 2 : 3;
  std::string out(token.substr(0, keep));
  out += "...";
  out += token.substr(n - keep);
  return out;
}

}  // namespace lumo::stringext
