// The JSON form of the request history as the inspector serves it: compact, no trailing
// newline, record fields in a fixed order, header names sorted by byte value, texts encoded
// with stringext's rules (<, > and & escaped, invalid UTF-8 as U+FFFD).
//
//   {"id":"...","duration":1500,"request":{"method":"GET","path":"/","user_agent":"",
//    "remote_addr":"203.0.113.7","headers":{...},"query":"a=1","body":"","body_size":0},
//    "response":{"status":"OK","status_code":200,"body":"hi","body_size":2,"headers":{...}},
//    "create_time":"2024-05-01T10:00:00.5Z","replay_of":""}
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "httpext/header_block.h"
#include "httpext/header_map.h"
#include "httpext/request_history.h"

namespace lumo::httpext {

// AppendHeaderJSON writes {"Name":["v1","v2"],...} with names in ascending byte order.
void AppendHeaderJSON(std::string& out, const HeaderMap& header);
void AppendHeaderJSON(std::string& out, const HeaderBlock& header);

void AppendEntryJSON(std::string& out, const Entry& entry);

// HistoryJSON writes the list as an array; an empty list gives [].
[[nodiscard]] std::string HistoryJSON(const std::vector<std::shared_ptr<const Entry>>& entries);

// FormatRFC3339Nano writes a UTC time as "2006-01-02T15:04:05.999999999Z", trailing zeros
// of the fraction dropped, and no fraction when it is zero.
[[nodiscard]] std::string FormatRFC3339Nano(std::chrono::sys_time<std::chrono::nanoseconds> t);

}  // namespace lumo::httpext
