// Input: the JSON changes a page sends with a replay. Whatever they hold, what the replay then
// writes to the front must be one request: a request line of three parts, fields without a
// line break of their own, and no field after the blank line but the body it announces.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "inspector/replay_changes.h"
#include "inspector/replay_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto changes = lumo::inspector::ParseReplayChanges(in);
  if (!changes) return 0;
  lumo::httpext::Entry entry;
  entry.Request.Method = "GET";
  entry.Request.Path = "/";
  const auto request = lumo::inspector::BuildReplayRequest(entry, *changes, "id");
  if (!request) std::abort();  // the record keeps its body, so nothing can stop the build
  const std::string wire = request->Wire("127.0.0.1:1");
  const auto head = wire.find("\r\n\r\n");
  if (head == std::string::npos) std::abort();
  const std::string_view headText(wire.data(), head);
  const auto lineEnd = headText.find("\r\n");
  const std::string_view requestLine = headText.substr(0, lineEnd);
  if (std::count(requestLine.begin(), requestLine.end(), ' ') != 2) std::abort();
  for (std::size_t i = 0; i < headText.size(); ++i) {
    const char c = headText[i];
    const bool lineBreak = c == '\r' && i + 1 < headText.size() && headText[i + 1] == '\n';
    if (lineBreak) {
      ++i;
      continue;
    }
    if (c == '\r' || c == '\n' || c == '\0') std::abort();
  }
  const std::string_view body = std::string_view(wire).substr(head + 4);
  if (body != request->body) std::abort();
  const auto length = request->header.Get("Content-Length");
  if (!body.empty() && length != std::to_string(body.size())) std::abort();
  return 0;
}
