/*
 * Performs one HTTP exchange per RoundTrip call on a libcurl easy handle. The headers are checked
 * and turned into a list, a handle is taken from the idle list or created, and libcurl then drives
 * the callbacks, which share one Exchange on the stack. The head reaches the reader when its
 * closing blank line arrives, and the body follows piece by piece. Afterwards the handle is
 * stripped of what belongs to this call and released, and libcurl's code together with the
 * Exchange flags decides the returned status.
 */
#include "api/curl_transport.h"

#include <cstring>
#include <optional>

#include <curl/curl.h>
#include <fmt/format.h>

#include "api/cancel.h"
#include "api/cookie_jar.h"
#include "api/curl_global.h"
#include "envutil/envutil.h"

namespace lumo::api {
namespace {

constexpr long kConnectTimeoutMs = 30'000;      // the dial time-out; libcurl counts TLS in it too
constexpr long kKeepAliveProbeSeconds = 30;     // idle time before and between TCP probes
constexpr long kContinueTimeoutMs = 1'000;      // for a caller that sends "Expect: 100-continue"

// Exchange holds one transfer's state for libcurl's callbacks.
struct Exchange {
  const Request* request = nullptr;
  ResponseReader* reader = nullptr;
  Response response;
  bool delivered = false;      // OnResponse was called
  bool stoppedByReader = false;
  std::optional<std::string> malformed;  // why the head could not be understood
};

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// ParseStatusLine reads the code of "HTTP/1.1 200 OK" or "HTTP/2 200".
std::optional<int> ParseStatusLine(std::string_view line) {
  const auto space = line.find(' ');
  // Three characters must follow the first space: in "HTTP/2 200" it is at index 6, so the line
  // needs at least 10 characters.
  if (space == std::string_view::npos || line.size() < space + 4) return std::nullopt;
  int code = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return std::nullopt;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

// libcurl passes one header line per call, line end included. Returning anything but length makes
// it end the transfer with CURLE_WRITE_ERROR.
std::size_t OnHeaderLine(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto& ex = *static_cast<Exchange*>(userdata);
  const std::size_t length = size * count;
  if (ex.delivered) return length;  // trailers
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    const auto code = ParseStatusLine(line);
    if (!code) {
      ex.malformed = "malformed HTTP status line";
      return 0;
    }
    ex.response.StatusCode = *code;
    // Each status line starts a new head, so fields of an earlier 1xx head do not mix with those
    // of the final one.
    ex.response.Headers.Clear();
    return length;
  }
  const std::string_view field = TrimSpace(line);
  if (field.empty()) {
    // The end of a head; informational (1xx) heads are followed by the real one.
    if (ex.response.StatusCode >= 200) {
      ex.delivered = true;
      ex.reader->OnResponse(ex.response);
    }
    return length;
  }
  const auto colon = field.find(':');
  if (colon == std::string_view::npos) return length;
  ex.response.Headers.Add(TrimSpace(field.substr(0, colon)), std::string(TrimSpace(field.substr(colon + 1))));
  return length;
}

std::size_t OnBodyPiece(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto& ex = *static_cast<Exchange*>(userdata);
  const std::size_t length = size * count;
  // Keeps the order a reader depends on: OnResponse comes before the first OnBody.
  if (!ex.delivered) {
    ex.malformed = "body before the end of the response head";
    return 0;
  }
  if (!ex.reader->OnBody(std::string_view(data, length))) {
    // A return of 0 yields the same libcurl code as a malformed head; this flag lets RoundTrip
    // tell the reader's own stop from a failure.
    ex.stoppedByReader = true;
    return 0;
  }
  return length;
}

// A non-zero result ends the transfer with CURLE_ABORTED_BY_CALLBACK. libcurl calls this about
// once a second even when no data moves, so a stalled transfer notices a cancel too.
int OnProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& ex = *static_cast<Exchange*>(userdata);
  return ex.request->cancel && ex.request->cancel->Cancelled() ? 1 : 0;
}

// Owns the list. libcurl keeps only a pointer to it, so it must outlive the transfer; the
// destructor frees it on every return path. The strings themselves are copied on append.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void Append(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

// Runs before a handle is taken, so a rejected header returns with nothing to release. A name with
// two values gives two lines.
core::Status BuildHeaderList(const Request& request, HeaderList& headers) {
  for (const auto& [name, values] : request.header) {
    if (!IsHeaderName(name)) return core::Fail(fmt::format("invalid header field name {:?}", name));
    for (const auto& value : values) {
      if (!IsHeaderValue(value)) return core::Fail(fmt::format("invalid header field value for {:?}", name));
      // "Name;" is libcurl's way to send a header with an empty value.
      headers.Append(value.empty() ? name + ";" : name + ": " + value);
    }
  }
  // libcurl's own defaults that the service should not see: a catch-all Accept, a form
  // content type for bodies, and a 100-continue handshake for large bodies.
  if (!request.header.Has("Accept")) headers.Append("Accept:");
  // A name with a colon and no value removes the header libcurl would add; with a semicolon, as
  // above, it would be sent empty.
  if (!request.header.Has("Content-Type")) headers.Append("Content-Type:");
  if (!request.header.Has("Expect")) headers.Append("Expect:");
  return {};
}

// The error buffer can stay empty for some failures, and then libcurl's general text for the code
// is used. The kinds set here are among those ShouldRetry treats as final.
core::Error TransferError(CURLcode code, const char* detail) {
  const std::string text = detail[0] != '\0' ? std::string(detail) : std::string(curl_easy_strerror(code));
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION: return core::Error(text, kErrUntrustedCertificate);
    case CURLE_UNSUPPORTED_PROTOCOL: return core::Error(text, kErrUnsupportedScheme);
    case CURLE_TOO_MANY_REDIRECTS: return core::Error(text, kErrRedirectLimit);
    default: return core::Error(text);
  }
}

}  // namespace

CurlTransport::CurlTransport(CurlTransportOptions options) : options_(options) {
  EnsureCurlGlobalInit();
  // Read once, so a later change of the environment does not reach an existing transport.
  caFile_ = envutil::StringOrDef("SSL_CERT_FILE", "");
  caDir_ = envutil::StringOrDef("SSL_CERT_DIR", "");
}

// Frees idle handles only. One in use belongs to its RoundTrip, so no call may still be running
// here.
CurlTransport::~CurlTransport() {
  for (void* handle : idle_) curl_easy_cleanup(static_cast<CURL*>(handle));
}

void* CurlTransport::acquire() {
  if (options_.keepAlive) {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      void* handle = idle_.back();
      idle_.pop_back();
      // A reset clears the options of the previous request but keeps the handle's live
      // connections, which is what makes pooling worthwhile.
      curl_easy_reset(static_cast<CURL*>(handle));
      return handle;
    }
  }
  return curl_easy_init();
}

void CurlTransport::release(void* handle) {
  if (options_.keepAlive) {
    std::lock_guard lock(mu_);
    if (idle_.size() < options_.maxIdle) {
      idle_.push_back(handle);
      return;
    }
  }
  // The lock has ended by now, so closing connections does not hold up other callers. With maxIdle
  // 100, a handle released while 100 are idle ends here.
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

core::Status CurlTransport::RoundTrip(const Request& request, ResponseReader& reader) {
  HeaderList headers;
  if (auto status = BuildHeaderList(request, headers); !status) return status;

  CURL* curl = static_cast<CURL*>(acquire());
  if (curl == nullptr) return core::Fail("cannot create an HTTP transfer");
  Exchange ex{.request = &request, .reader = &reader};
  char detail[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  // CURLOPT_CUSTOMREQUEST changes only the method word. Without NOBODY libcurl would wait for a
  // body that a HEAD answer does not carry.
  if (request.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (!request.body.empty()) {
    // libcurl does not copy the body, so the request must stay unchanged until the transfer ends.
    // The explicit size allows NUL bytes in it.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  // Offers HTTP/2 on TLS connections only; plain http uses HTTP/1.1.
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Keeps libcurl from using signals for time-outs, which is unsafe with several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Behind a tunnelling proxy, the proxy's own "200" to CONNECT would otherwise reach OnHeaderLine
  // and be delivered as the service's answer.
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, kKeepAliveProbeSeconds);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, kKeepAliveProbeSeconds);
  curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(curl, CURLOPT_EXPECT_100_TIMEOUT_MS, kContinueTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caFile_.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile_.c_str());
  if (!caDir_.empty()) curl_easy_setopt(curl, CURLOPT_CAPATH, caDir_.c_str());
  if (options_.keepAlive) {
    // The age is checked when libcurl looks for a connection to reuse; an older one is then closed
    // instead of used.
    curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.idleTimeout.count()));
  } else {
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  }
  if (request.cookies) {
    curl_easy_setopt(curl, CURLOPT_SHARE, request.cookies->Handle());
    curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");  // turns the engine on; nothing is read or written
  }
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &OnHeaderLine);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnBodyPiece);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &ex);
  // The progress function is called only with this set to 0; otherwise a cancel would go unnoticed
  // during the transfer.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);

  const CURLcode code = curl_easy_perform(curl);
  // Detach everything that lives only for this call before the handle can be reused. The
  // cookie-file list goes first, while the store is still attached (so the store's cookies
  // are kept): a reset handle would otherwise leak it.
  if (request.cookies) curl_easy_setopt(curl, CURLOPT_COOKIEFILE, nullptr);
  // curl_easy_reset leaves a share attached, so without this a pooled handle could carry one
  // client's cookie store into another request.
  curl_easy_setopt(curl, CURLOPT_SHARE, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  release(curl);

  if (code == CURLE_OK) {
    if (!ex.delivered) return core::Fail("malformed HTTP response: no status line");
    return {};
  }
  // The reader has its head and wanted no more of the body, so this counts as success.
  if (code == CURLE_WRITE_ERROR && ex.stoppedByReader) return {};
  if (code == CURLE_ABORTED_BY_CALLBACK && request.cancel && request.cancel->Cancelled()) {
    return core::Fail("request cancelled", kErrCancelled);
  }
  // The callbacks' own reason replaces libcurl's general write-error text.
  if (ex.malformed) return core::Fail("malformed HTTP response: " + *ex.malformed);
  return std::unexpected(TransferError(code, detail));
}

}  // namespace lumo::api
