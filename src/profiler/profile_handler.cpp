/*
 * Answers the profiling pages under one path prefix: an index, a CPU profile, allocator figures, a
 * thread list and symbol lookup. ProfileHandler picks the page by the rest of the path and sends
 * the text through Reply. A CPU profile goes through a temporary file and holds a process-wide
 * flag while it records. The other two handlers wrap a next handler, one refusing requests by
 * their host and the other logging them before passing them on.
 */
#include "profiler/profile_handler.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <gperftools/profiler.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "httpext/loopback_host.h"
#include "logging/logger.h"

namespace lumo::profiler {
namespace {

namespace asio = boost::asio;

// The trailing slash is part of the match, so "/debug/pprof" without it gets a 404.
constexpr std::string_view kPrefix = "/debug/pprof/";
constexpr int kDefaultProfileSeconds = 30;
constexpr int kMaxProfileSeconds = 300;
// The symbol protocol's request body: a list of addresses, bounded like any body we read.
constexpr std::size_t kMaxSymbolRequestBytes = 1 << 20;

// Only one CPU profile can be recorded at a time in a process.
std::atomic<bool> gProfiling{false};

// gperftools' CPU profiler, loaded when the first profile is asked for rather than with the
// program: nearly every run never profiles, and the library with its unwinder costs memory in each.
constexpr const char* kProfilerLibrary = "libprofiler.so.0";

// decltype takes just the function types from the header, so these pointers need no link to the
// library. They are usable only while error is empty.
struct ProfilerCalls {
  decltype(&::ProfilerStart) start = nullptr;
  decltype(&::ProfilerStop) stop = nullptr;
  std::string error;  // why the library could not be used
};

const ProfilerCalls& Profiler() {
  // Loaded once, even with simultaneous first callers, and the outcome is kept: after a failed
  // load, later requests get the same error until the process restarts. The library is never
  // closed, so the pointers stay valid.
  static const ProfilerCalls calls = [] {
    ProfilerCalls c;
    void* library = ::dlopen(kProfilerLibrary, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      c.error = ::dlerror();
      return c;
    }
    c.start = reinterpret_cast<decltype(&::ProfilerStart)>(::dlsym(library, "ProfilerStart"));
    c.stop = reinterpret_cast<decltype(&::ProfilerStop)>(::dlsym(library, "ProfilerStop"));
    if (c.start == nullptr || c.stop == nullptr) c.error = fmt::format("{} has no ProfilerStart or ProfilerStop", kProfilerLibrary);
    return c;
  }();
  return calls;
}

// The views are not copied here, so what they point to must outlive the write. Callers await the
// reply in the same expression, which keeps temporary strings alive until it is done. Headers are
// set before WriteHeader sends the status.
httpext::Task<core::Status> Reply(httpext::ResponseWriter& w, int status, std::string_view contentType,
                                  std::string_view body) {
  w.Header().Set("Content-Type", std::string(contentType));
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  co_return co_await w.Write(body);
}

// Gives the first value of key as it stands, without percent-decoding. In "a=1&seconds=5" the key
// seconds gives "5"; a key without "=" is passed over, and an absent key gives the same empty
// string as an empty value.
std::string QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (pair.substr(0, pair.find('=')) == key && pair.find('=') != std::string_view::npos) {
      return std::string(pair.substr(pair.find('=') + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

std::string Index() {
  return R"(<html>
<head><title>/debug/pprof/</title></head>
<body>
/debug/pprof/<br>
<br>
Types of profiles available:
<table>
<tr><td><a href="profile">profile</a></td><td>CPU profile in the pprof format; ?seconds=N sets the span (default 30)</td></tr>
<tr><td><a href="heap">heap</a></td><td>allocator statistics</td></tr>
<tr><td><a href="threads">threads</a></td><td>the program's threads and their states</td></tr>
<tr><td><a href="symbol">symbol</a></td><td>function names of code addresses</td></tr>
<tr><td><a href="trace">trace</a></td><td>execution traces (not recorded by this build)</td></tr>
</table>
</body>
</html>
)";
}

std::string HeapText() {
  // mallinfo2 has size_t fields, where the older mallinfo has int fields that wrap on large heaps.
  const struct mallinfo2 info = mallinfo2();
  return fmt::format(
      "# allocator statistics\narena_bytes: {}\nmmap_bytes: {}\nin_use_bytes: {}\nfree_bytes: {}\n"
      "releasable_bytes: {}\nmmap_regions: {}\n",
      info.arena, info.hblkhd, info.uordblks, info.fordblks, info.keepcost, info.hblks);
}

std::string ThreadsText() {
  std::string out;
  std::size_t count = 0;
  std::error_code ec;
  // With ec given, a folder that cannot be opened yields no entries instead of throwing, and the
  // count is then 0.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // "tid (name) state ..."; the name may hold spaces, the state follows the last ')'.
    const auto open = line.find('('), close = line.rfind(')');
    // In "4242 (io worker) S 1" the parentheses are at 5 and 15 and the state at 17. A thread that
    // ended before its file was read leaves an empty line and is skipped, so it is not counted
    // either.
    if (open == std::string::npos || close == std::string::npos || close + 2 >= line.size()) continue;
    out += fmt::format("thread {} {} state {}\n", entry.path().filename().string(),
                       line.substr(open, close - open + 1), line[close + 2]);
    ++count;
  }
  return fmt::format("threads: {}\n", count) + out;
}

std::string SymbolFor(std::uint64_t address) {
  Dl_info info{};
  // dladdr knows only symbols in the dynamic tables, so a static function may have no name here
  // and is left out of the answer.
  if (dladdr(reinterpret_cast<void*>(address), &info) == 0 || info.dli_sname == nullptr) return {};
  int status = 0;
  char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  // Names that are not mangled, such as those of C functions, fail to demangle and are used as
  // they are. The string copies the text before the buffer, which the demangler allocated with
  // malloc, is freed.
  std::string name = status == 0 && demangled != nullptr ? demangled : info.dli_sname;
  std::free(demangled);
  return name;
}

// Takes hexadecimal addresses separated by "+", a space or a newline, as in "0x401000+0x402000".
// Words that do not parse in full and addresses without a name leave no line, so the answer can be
// shorter than the list.
std::string Symbols(std::string_view addresses) {
  std::string out;
  while (!addresses.empty()) {
    const auto plus = addresses.find_first_of("+ \n");
    std::string_view word = addresses.substr(0, plus);
    addresses = plus == std::string_view::npos ? std::string_view() : addresses.substr(plus + 1);
    // from_chars does not accept a "0x" prefix, even in base 16.
    if (word.starts_with("0x") || word.starts_with("0X")) word.remove_prefix(2);
    std::uint64_t address = 0;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), address, 16);
    if (word.empty() || ec != std::errc{} || end != word.data() + word.size()) continue;
    if (const std::string name = SymbolFor(address); !name.empty()) out += fmt::format("{:#x} {}\n", address, name);
  }
  return out;
}

// Records for the asked span and replies with the file the profiler wrote. The parameter and the
// library are checked before the flag is taken, so those early replies have nothing to release.
httpext::Task<core::Status> CpuProfile(httpext::ResponseWriter& w, httpext::Request& r) {
  int seconds = kDefaultProfileSeconds;
  if (const std::string text = QueryValue(r.rawQuery, "seconds"); !text.empty()) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // Rejects "5x", "0", "-3" and numbers too large for int. A larger valid value is shortened
    // instead: 1000 becomes 300. An empty value counts as absent and keeps the default.
    if (ec != std::errc{} || end != text.data() + text.size() || seconds <= 0) {
      co_return co_await Reply(w, 400, "text/plain; charset=utf-8", "Bad Request: seconds must be a positive number\n");
    }
    seconds = std::min(seconds, kMaxProfileSeconds);
  }
  const ProfilerCalls& profiler = Profiler();
  if (!profiler.error.empty()) {
    co_return co_await Reply(w, 500, "text/plain; charset=utf-8",
                             fmt::format("Could not enable CPU profiling: {}\n", profiler.error));
  }
  // exchange tests and takes the flag in one step, so of two simultaneous requests exactly one
  // goes on. From here each way out must clear it.
  if (gProfiling.exchange(true)) {
    co_return co_await Reply(w, 500, "text/plain; charset=utf-8",
                             "Could not enable CPU profiling: cpu profiling already in use\n");
  }
  char path[] = "/tmp/lumo-cpu-XXXXXX";
  const int fd = ::mkstemp(path);
  // Only the name is needed, since the profiler opens the file by its path.
  if (fd >= 0) ::close(fd);
  if (fd < 0 || profiler.start(path) == 0) {
    gProfiling.store(false);
    ::unlink(path);
    co_return co_await Reply(w, 500, "text/plain; charset=utf-8", "Could not enable CPU profiling\n");
  }
  // Waiting on a timer suspends this coroutine and leaves its thread free to serve other requests
  // during the recording.
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(seconds));
  boost::system::error_code ec;
  // A cancelled wait reports through ec instead of throwing, so the profiler is still stopped and
  // the flag cleared.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Stopping writes out the remaining samples, so the file is read only afterwards. The flag is
  // cleared after the stop, or a new request could try to start a profiler that is still running.
  profiler.stop();
  gProfiling.store(false);
  std::ifstream in(path, std::ios::binary);
  std::stringstream data;
  data << in.rdbuf();
  ::unlink(path);
  w.Header().Set("Content-Disposition", "attachment; filename=\"profile\"");
  co_return co_await Reply(w, 200, "application/octet-stream", data.str());
}

}  // namespace

httpext::Task<core::Status> ProfileHandler::ServeHTTP(httpext::ResponseWriter& w, httpext::Request& r) {
  if (r.path == kPrefix) co_return co_await Reply(w, 200, "text/html; charset=utf-8", Index());
  if (!r.path.starts_with(kPrefix)) co_return co_await Reply(w, 404, "text/plain; charset=utf-8", "404 page not found\n");
  // A view into r.path, valid as long as the request is.
  const std::string_view name = std::string_view(r.path).substr(kPrefix.size());
  if (name == "profile") co_return co_await CpuProfile(w, r);
  if (name == "heap") co_return co_await Reply(w, 200, "text/plain; charset=utf-8", HeapText());
  if (name == "threads") co_return co_await Reply(w, 200, "text/plain; charset=utf-8", ThreadsText());
  // A known page that this build cannot serve gets 501, which sets it apart from the 404 of an
  // unknown name.
  if (name == "trace") {
    co_return co_await Reply(w, 501, "text/plain; charset=utf-8",
                             "execution traces are not recorded by this build; use /debug/pprof/profile\n");
  }
  if (name == "symbol") {
    std::string addresses;
    if (r.method == "POST") {
      auto body = co_await r.ReadBody(kMaxSymbolRequestBytes);
      if (!body) co_return co_await Reply(w, 413, "text/plain; charset=utf-8", "Request Entity Too Large\n");
      addresses = std::move(*body);
    } else {
      // Other methods carry the addresses as the whole query string, with no key before them.
      addresses = r.rawQuery;
    }
    // Without addresses the protocol asks only whether symbols are available.
    if (addresses.empty()) co_return co_await Reply(w, 200, "text/plain; charset=utf-8", "num_symbols: 1\n");
    co_return co_await Reply(w, 200, "text/plain; charset=utf-8", Symbols(addresses));
  }
  co_return co_await Reply(w, 404, "text/plain; charset=utf-8", "Unknown profile\n");
}

httpext::Task<core::Status> LoopbackOnlyHandler::ServeHTTP(httpext::ResponseWriter& w, httpext::Request& r) {
  // The decision rests on the host the request names, together with the port. Port 0 refuses every
  // request.
  if (port_ == 0 || !httpext::LoopbackHostAllowed(r.host, port_)) {
    co_return co_await Reply(w, 403, "text/plain; charset=utf-8",
                             fmt::format("Forbidden: the profiler answers only at 127.0.0.1:{0} and localhost:{0}\n", port_));
  }
  co_return co_await next_.ServeHTTP(w, r);
}

httpext::Task<core::Status> LogRequestHandler::ServeHTTP(httpext::ResponseWriter& w, httpext::Request& r) {
  // Logged before the next handler runs, so a long CPU profile shows up when it begins. The text
  // is formatted only when the debug level is enabled.
  logging::Debug("{} {} {}", r.remoteAddr, r.method, r.target);
  co_return co_await next_.ServeHTTP(w, r);
}

}  // namespace lumo::profiler
