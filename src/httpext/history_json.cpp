/*
 * Builds the JSON text by appending to a string the caller owns, with braces and commas written by
 * hand. HistoryJSON calls AppendEntryJSON for each entry, which in turn writes both header sets
 * through AppendHeaderJSON and the time through FormatRFC3339Nano. Nothing here clears the buffer,
 * so the order of the appends is the order of the output.
 */
#include "httpext/history_json.h"

#include <algorithm>

#include <fmt/format.h>

#include "stringext/json_string.h"

namespace lumo::httpext {

using stringext::AppendJsonString;

namespace {

// AppendFieldsJSON serves the map and the block alike: both give fields with a name and a list
// of values.
template <class Field>
void AppendFieldsJSON(std::string& out, const std::vector<Field>& list) {
  // Sorting pointers leaves the const list in its own order and copies no names or values; they
  // hold as long as the list is unchanged.
  std::vector<const Field*> fields;
  fields.reserve(list.size());
  for (const auto& field : list) fields.push_back(&field);
  std::ranges::sort(fields, {}, &Field::name);
  out += '{';
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    AppendJsonString(out, fields[i]->name);
    out += ":[";
    for (std::size_t j = 0; j < fields[i]->values.size(); ++j) {
      if (j > 0) out += ',';
      AppendJsonString(out, fields[i]->values[j]);
    }
    out += ']';
  }
  out += '}';
}

}  // namespace

void AppendHeaderJSON(std::string& out, const HeaderMap& header) { AppendFieldsJSON(out, header.Fields()); }

void AppendHeaderJSON(std::string& out, const HeaderBlock& header) { AppendFieldsJSON(out, header.Fields()); }

void AppendEntryJSON(std::string& out, const Entry& e) {
  out += "{\"id\":";
  AppendJsonString(out, e.ID);
  out += fmt::format(",\"duration\":{}", e.Duration.count());
  out += ",\"request\":{\"method\":";
  AppendJsonString(out, e.Request.Method);
  out += ",\"path\":";
  AppendJsonString(out, e.Request.Path);
  out += ",\"user_agent\":";
  AppendJsonString(out, e.Request.UserAgent);
  out += ",\"remote_addr\":";
  AppendJsonString(out, e.Request.RemoteAddr);
  out += ",\"headers\":";
  AppendHeaderJSON(out, e.Request.Headers);
  out += ",\"query\":";
  AppendJsonString(out, e.Request.Query);
  out += ",\"body\":";
  AppendJsonString(out, e.Request.Body);
  // The size is written from its own field, as it can differ from the length of the body text: a
  // skipped body has a short placeholder there but still its full size here.
  out += fmt::format(",\"body_size\":{}", e.Request.BodySize);
  out += "},\"response\":{\"status\":";
  AppendJsonString(out, e.Response.Status);
  out += fmt::format(",\"status_code\":{}", e.Response.StatusCode);
  out += ",\"body\":";
  AppendJsonString(out, e.Response.Body);
  out += fmt::format(",\"body_size\":{}", e.Response.BodySize);
  out += ",\"headers\":";
  AppendHeaderJSON(out, e.Response.Headers);
  out += "},\"create_time\":";
  AppendJsonString(out, FormatRFC3339Nano(e.CreateTime));
  out += ",\"replay_of\":";
  AppendJsonString(out, e.ReplayOf);
  // An entry without a tunnel has no such key at all, whereas an empty replay_of is still written
  // as "".
  if (!e.Tunnel.empty()) {
    out += ",\"tunnel\":";
    AppendJsonString(out, e.Tunnel);
  }
  out += '}';
}

// Entries keep the order of the list, and none may be null, as each pointer is dereferenced
// unchecked.
std::string HistoryJSON(const std::vector<std::shared_ptr<const Entry>>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ',';
    AppendEntryJSON(out, *entries[i]);
  }
  out += ']';
  return out;
}

std::string FormatRFC3339Nano(std::chrono::sys_time<std::chrono::nanoseconds> t) {
  using namespace std::chrono;
  // Rounding down, not toward zero, keeps the time of day and the fraction non-negative before
  // 1970: half a second before the epoch gives 1969-12-31T23:59:59.5Z.
  const auto day = floor<days>(t);
  const year_month_day ymd(day);
  const hh_mm_ss hms(floor<seconds>(t - day));
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  auto fraction = (t - floor<seconds>(t)).count();
  if (fraction > 0) {
    // Padding to nine digits keeps the leading zeros that give the fraction its value: 5000000 ns
    // becomes "005000000", then "005". The trimming loop ends because a fraction above zero has a
    // digit other than 0.
    std::string digits = fmt::format("{:09}", fraction);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

}  // namespace lumo::httpext
