#include "logging/record_format.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "logging/control_escape.h"
#include "stringext/json_string.h"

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

// PutDecimal writes n at p with at least width digits, zero-padded as "{:04}" does, and gives
// the end; p has room for 24 bytes and width.
char* PutDecimal(char* p, long long n, int width) {
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  const char* first = digits;
  if (*first == '-') *p++ = *first++;
  for (auto len = end - first; len < width; ++len) *p++ = '0';
  return std::copy(first, static_cast<const char*>(end), p);
}

// Put copies text to p and gives the end.
char* Put(char* p, std::string_view text) { return std::copy(text.begin(), text.end(), p); }

// RuneCount counts the runes of text escaped for the terminal, which is valid UTF-8: every byte
// but a continuation byte (10xxxxxx) starts one. Eight bytes at a time, most of every record.
std::size_t RuneCount(std::string_view text) {
  constexpr std::uint64_t kLowBits = 0x0101010101010101u;
  std::size_t continuation = 0;
  std::size_t pos = 0;
  for (std::uint64_t word; pos + 8 <= text.size(); pos += 8) {
    std::memcpy(&word, text.data() + pos, 8);
    // Bit 7 set and bit 6 clear, one bit a byte, summed by the multiplication into the top byte.
    const std::uint64_t marks = (word & ~(word << 1)) >> 7 & kLowBits;
    continuation += static_cast<std::size_t>(marks * kLowBits >> 56);
  }
  const std::size_t rest = text.size() - pos;
  if (rest > 0 && text.size() >= 8 && std::endian::native == std::endian::little) {
    // The last eight bytes, of which the rest are the top ones.
    std::uint64_t word;
    std::memcpy(&word, text.data() + text.size() - 8, 8);
    const std::uint64_t marks = (word & ~(word << 1)) >> 7 & kLowBits;
    continuation += static_cast<std::size_t>((marks >> (8 * (8 - rest))) * kLowBits >> 56);
    return text.size() - continuation;
  }
  for (; pos < text.size(); ++pos) continuation += (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80;
  return text.size() - continuation;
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
      // Laid out in a buffer and appended at once: with inspection on, a record is written for
      // every request.
      char head[80];
      char* p = Put(head, "\x1b[");
      const int color = LevelColor(level);  // two digits
      *p++ = static_cast<char>('0' + color / 10);
      *p++ = static_cast<char>('0' + color % 10);
      *p++ = 'm';
      for (std::size_t i = 0; i < 4 && i < name.size(); ++i) *p++ = static_cast<char>(name[i] - 'a' + 'A');
      p = Put(p, "\x1b[0m[");
      p = PutDecimal(p, time.sinceStart.count(), 4);
      p = Put(p, "] ");
      const auto headSize = static_cast<std::size_t>(p - head);
      if (escaped == Escaped::Yes) {
        // Its width is known before it is copied: the whole record goes in with one growth.
        const std::size_t runes = RuneCount(message);
        const std::size_t pad = runes < kMessageWidth ? kMessageWidth - runes : 0;
        const std::size_t start = out.size();
        // The length comes from the end written, not from the second argument, which GCC 12's
        // library sets to the new capacity when the string grows.
        out.resize_and_overwrite(start + headSize + message.size() + pad + 2, [&](char* data, std::size_t) {
          char* q = std::copy(head, p, data + start);
          q = std::copy(message.begin(), message.end(), q);
          q = std::fill_n(q, pad, ' ');
          *q++ = ' ';
          *q++ = '\n';
          return static_cast<std::size_t>(q - data);
        });
        break;
      }
      out.append(head, headSize);
      const std::size_t from = out.size();
      AppendEscaped(out, message, {.keepColors = true});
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
