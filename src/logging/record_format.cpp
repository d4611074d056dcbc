#include "logging/record_format.h"

#include <charconv>
#include <ctime>

#include <fmt/format.h>

#include "logging/control_escape.h"
#include "stringext/json_string.h"
#include "stringext/utf8.h"

namespace lumo::logging {
namespace {

// The colour layout pads the message so that records line up in a terminal.
constexpr std::size_t kMessageWidth = 44;

int LevelColor(Level level) {
  switch (level) {
    case Level::Panic:
    case Level::Fatal:
    case Level::Error: return 31;
    case Level::Warn: return 33;
    case Level::Info: return 36;
    case Level::Debug:
    case Level::Trace: return 37;
  }
  return 37;
}

bool IsBareLogfmtChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

std::string_view TrimOneNewline(std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  return message;
}

// AppendDecimal writes n with at least width digits, zero-padded as "{:04}" does.
void AppendDecimal(std::string& out, long long n, int width) {
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  const char* first = digits;
  if (*first == '-') out.push_back(*first++);
  for (auto len = end - first; len < width; ++len) out.push_back('0');
  out.append(first, static_cast<std::size_t>(end - first));
}

std::size_t RuneCount(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    // Records are mostly ASCII: a byte below 0x80 is a rune without decoding.
    pos += static_cast<unsigned char>(text[pos]) < 0x80 ? 1 : stringext::DecodeRune(text, pos).size;
  }
  return count;
}

}  // namespace

std::string FormatRfc3339(std::chrono::system_clock::time_point wall) {
  const std::time_t t = std::chrono::system_clock::to_time_t(wall);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  const long offset = local.tm_gmtoff;
  if (offset == 0) return fmt::format("{}Z", buf);
  const long abs = offset < 0 ? -offset : offset;
  return fmt::format("{}{}{:02}:{:02}", buf, offset < 0 ? '-' : '+', abs / 3600, (abs % 3600) / 60);
}

void AppendLogfmtValue(std::string& out, std::string_view value) {
  bool bare = true;
  for (const char c : value) bare = bare && IsBareLogfmtChar(static_cast<unsigned char>(c));
  if (bare) {
    out.append(value);
    return;
  }
  out.push_back('"');
  AppendEscaped(out, value, {.backslash = true, .quote = true});
  out.push_back('"');
}

std::string FormatRecord(Layout layout, Level level, std::string_view message, const RecordTime& time) {
  std::string out;
  AppendRecord(out, layout, level, message, time);
  return out;
}

void AppendRecord(std::string& out, Layout layout, Level level, std::string_view message, const RecordTime& time,
                  Escaped escaped) {
  message = TrimOneNewline(message);
  out.reserve(out.size() + message.size() + 64);
  const std::string_view name = LevelName(level);
  switch (layout) {
    case Layout::ColorText: {
      // Plain appends: with inspection on, a record is written for every request.
      out.append("\x1b[");
      AppendDecimal(out, LevelColor(level), 0);
      out.push_back('m');
      for (std::size_t i = 0; i < 4 && i < name.size(); ++i) out.push_back(static_cast<char>(name[i] - 'a' + 'A'));
      out.append("\x1b[0m[");
      AppendDecimal(out, time.sinceStart.count(), 4);
      out.append("] ");
      const std::size_t from = out.size();
      if (escaped == Escaped::Yes) {
        out.append(message);
      } else {
        AppendEscaped(out, message, {.keepColors = true});
      }
      const std::size_t runes = RuneCount(std::string_view(out).substr(from));
      if (runes < kMessageWidth) out.append(kMessageWidth - runes, ' ');
      out.append(" \n");
      break;
    }
    case Layout::PlainText:
      out.append("time=");
      AppendLogfmtValue(out, FormatRfc3339(time.wall));
      out.append(" level=");
      AppendLogfmtValue(out, name);
      out.append(" msg=");
      AppendLogfmtValue(out, message);
      out.push_back('\n');
      break;
    case Layout::Json:
      out.append("{\"level\":");
      stringext::AppendJsonString(out, name);
      out.append(",\"msg\":");
      stringext::AppendJsonString(out, message);
      out.append(",\"time\":");
      stringext::AppendJsonString(out, FormatRfc3339(time.wall));
      out.append("}\n");
      break;
  }
}

}  // namespace lumo::logging
