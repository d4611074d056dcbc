/*
 * Builds the local HTTP server that stands in front of the user's service or folder, and parses
 * the address of that service. StartHTTPFront makes a chain of handlers from the innermost
 * outwards, each pointing to the next, and gives the outermost to the server. Front owns the whole
 * chain with its pages, limiter and loops, and its member order and Stop keep each part alive
 * while others use it. Callers see only the HTTPFront interface and may feed it streams through
 * ServeLocalOf as well as connections to its port.
 */
#include "cmd/http_front.h"

#include <algorithm>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "core/loop_set.h"
#include "front/access_handlers.h"
#include "front/file_server.h"
#include "front/header_override.h"
#include "front/pages.h"
#include "front/rate_limit_handler.h"
#include "front/reverse_proxy.h"
#include "front/verify_webhook_handler.h"
#include "httpext/source_ips.h"
#include "ratelimit/rate_limit.h"

namespace lumo::cmd {

std::string localURLText(std::string_view portText) {
  if (auto hp = httpext::SplitHostPort(portText)) {
    const auto& [host, port] = *hp;
    if (host.find(':') != std::string::npos) return fmt::format("http://[{}]:{}", host, port);
    return fmt::format("http://{}:{}", host, port);
  }
  return fmt::format("http://127.0.0.1:{}", portText);
}

core::Result<LocalURL> parseLocalURL(std::string_view text) {
  const auto fail = [&](std::string why) { return core::Fail(fmt::format("parse \"{}\": {}", text, why)); };
  constexpr std::string_view kScheme = "http://";
  if (!text.starts_with(kScheme)) return fail("unsupported scheme");
  std::string_view authority = text.substr(kScheme.size());
  if (authority.find_first_of("/?#") != std::string_view::npos) return fail("unexpected path");
  // Keeps the full text as well as the parts, since the text is what gets announced; host and port
  // are filled in only after the checks pass.
  LocalURL url{std::string(text), {}, {}};
  std::string_view host = authority, port;
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    // For "[::1]:80" the bracket closes at index 4, so host is "::1", rest is ":80" and port
    // becomes "80". Anything else after the bracket, as in "[::1]80", is refused.
    host = authority.substr(1, close - 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(":")) return fail(fmt::format("invalid port \"{}\" after host", rest));
    if (!rest.empty()) port = rest.substr(1);
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  // Digits only; an empty port passes, which the file server case without a port relies on.
  for (char c : port) {
    if (c < '0' || c > '9') return fail(fmt::format("invalid port \":{}\" after host", port));
  }
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos ||
                    (c == ':' && authority.starts_with("["));
    if (!ok) return fail(fmt::format("invalid character \"{}\" in host name", c));
  }
  url.host = std::string(host);
  url.port = std::string(port);
  return url;
}

std::string DialAddress(const LocalURL& url) {
  // Host is stored without brackets, so they are added again for IPv6: "::1" and "80" give
  // "[::1]:80".
  return url.host.find(':') == std::string::npos ? url.host + ":" + url.port : "[" + url.host + "]:" + url.port;
}

namespace {

class Front final : public HTTPFront {
 public:
  std::string Address() const override { return server->Address(); }
  std::string AnnounceAddress() const override { return announce; }
  std::size_t OpenConnections() const override { return server->OpenConnections(); }
  bool ServeStream(std::unique_ptr<httpext::ByteStream> stream, std::uint16_t remotePort) override {
    return server->ServeStream(std::move(stream), remotePort);
  }
  void Stop() override {
    // Makes a second call do nothing, as the destructor calls Stop again after an explicit stop.
    if (stopped) return;
    stopped = true;
    // The server goes first, since its requests use the proxy and the limiter. It is null when
    // listening failed and the half-built front is destroyed.
    if (server) server->Stop();
    if (proxy) proxy->CloseIdleConnections();
    if (limiter) limiter->Stop();
  }
  ~Front() override { Stop(); }

  // Built back to front; each handler keeps a plain pointer to the one after it.
  httpext::Handler& Push(std::unique_ptr<httpext::Handler> handler) {
    handlers.push_back(std::move(handler));
    // The reference stays valid when the vector grows: only the unique_ptrs move, not the handlers
    // they own.
    return *handlers.back();
  }

  // First, so that it goes last: connections, sockets and timers of the front use its loops.
  std::unique_ptr<core::LoopSet> loops;
  // Declared before handlers, and so destroyed after them, because handlers keep pointers to these
  // pages.
  std::vector<std::unique_ptr<front::Template>> pages;
  std::vector<std::unique_ptr<httpext::Handler>> handlers;
  // Not owned: it points into handlers, and is null when files are served.
  front::ReverseProxy* proxy = nullptr;
  std::unique_ptr<ratelimit::RateLimit> limiter;
  // Declared after the handlers and the limiter, so it is destroyed before them and none of them
  // vanishes under a live server.
  std::unique_ptr<httpext::Server> server;
  std::string announce;
  bool stopped = false;
};

const front::Template& Page(Front& f, std::string_view name) {
  f.pages.push_back(std::make_unique<front::Template>(front::loadTemplate(name)));
  return *f.pages.back();
}

unsigned FrontThreads(unsigned asked) {
  if (asked != 0) return asked;
  // hardware_concurrency may return 0 when the count is unknown, which is raised to 1 so that the
  // subtraction below cannot wrap. Eight cores give 7 threads, one core gives 1, and an explicit
  // request is used as it is.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::max(1u, cores - 1);
}

}  // namespace

std::string AnnouncedFolder(const std::string& dir) {
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(dir, ec);
  if (ec) return dir;
  // "site/." and "./site/../site/" name the same folder as "site": show it once, plainly.
  auto clean = absolute.lexically_normal();
  // A path ending in a slash has no filename, so "/srv/site/" is cut to "/srv/site". The root "/"
  // has no relative part either and is kept whole.
  if (!clean.has_filename() && clean.has_relative_path()) clean = clean.parent_path();
  return clean.string();
}

client::ServeLocal ServeLocalOf(HTTPFront& front) {
  // Holds only a reference, so the front must outlive every copy of the returned function.
  return [&front](std::unique_ptr<httpext::ByteStream> stream, std::uint16_t port) {
    return front.ServeStream(std::move(stream), port);
  };
}

core::Result<std::unique_ptr<HTTPFront>> StartHTTPFront(FrontParams params) {
  const httpCommandOptions& opts = *params.opts;
  const core::TunnelSettings& set = *params.settings;
  auto f = std::make_unique<Front>();
  // Made before the server, which listens on these loops.
  f->loops = std::make_unique<core::LoopSet>(FrontThreads(params.threads));

  const front::Template& proxyErrorPage = Page(*f, "502.html");
  // Each block below wraps the current next, so a request meets them in reverse: request headers,
  // history, rate limit, webhook check, CIDR lists, basic auth, key auth, then the file server or
  // proxy. Moving a block changes what the others see; history, for instance, also sees requests
  // that the checks after it refuse.
  httpext::Handler* next = nullptr;
  if (!opts.fileServerDir.empty()) {
    next = &f->Push(std::make_unique<front::FileServer>(front::DiskFileSystem(opts.fileServerDir)));
    f->announce = "fs://" + AnnouncedFolder(opts.fileServerDir);
  } else {
    front::ResponseHook hook;
    if (set.ResponseHeaders) {
      // The headers are copied into the hook, which runs long after the caller's settings were
      // read. They are set on the proxy's responses; the file server branch has no such hook.
      hook = [headers = *set.ResponseHeaders](int, httpext::HeaderMap& h) { front::SetHeaders(h, headers); };
    }
    // The page is captured by reference because Front owns it on the heap for as long as the proxy
    // exists; the port text is copied, as params ends with this call.
    auto onError = [&proxyErrorPage, portText = params.portText](httpext::ResponseWriter& w, httpext::Request& r,
                                                                 const core::Error& e) -> httpext::Task<void> {
      const front::TemplateData data{{"Port", portText},
                                     {"Method", r.method},
                                     {"Path", r.path},
                                     {"Error", e.Text()},
                                     {"RequestID", std::string(r.header.Get("X-Request-ID"))}};
      (void)co_await front::RenderPage(w, 502, proxyErrorPage, data);
    };
    auto proxy = std::make_unique<front::ReverseProxy>(params.localURL.host, params.localURL.port, std::move(hook),
                                                       std::move(onError));
    // Taken before the move below empties the unique_ptr; Stop needs the concrete type to close
    // idle connections.
    f->proxy = proxy.get();
    next = &f->Push(std::move(proxy));
    f->announce = params.localURL.text;
  }

  if (!opts.keyAuthList.empty()) {
    auto h = std::make_unique<front::KeyAuthHandler>();
    h->Keys = opts.keyAuthList;
    h->Next = next;
    next = &f->Push(std::move(h));
  }
  if (!opts.basicAuthList.empty()) {
    auto h = std::make_unique<front::BasicAuthHandler>();
    h->Page = &Page(*f, "401.html");
    h->Users = set.BasicAuthUsersMap.value_or(std::map<std::string, std::string>{});
    h->Next = next;
    next = &f->Push(std::move(h));
  }
  // Either list alone is enough to add the handler, which gets both.
  if (!opts.cidrAllowList.empty() || !opts.cidrDenyList.empty()) {
    auto h = std::make_unique<front::CidrHandler>();
    h->Page = &Page(*f, "403.html");
    h->Allow = set.CidrAllowNets;
    h->Deny = set.CidrDenyNets;
    h->Next = next;
    next = &f->Push(std::move(h));
  }
  if (!opts.verifyWebhookProvider.empty()) {
    auto h = std::make_unique<front::VerifyWebhookHandler>();
    h->Provider = opts.verifyWebhookProvider;
    h->Secret = opts.verifyWebhookSecret;
    h->Next = next;
    next = &f->Push(std::move(h));
  }
  if (opts.rateLimitValue > 0) {
    // Front owns the limiter and the handler only borrows it, so that Stop can reach it. A limit
    // of 0 or less creates neither.
    f->limiter = std::make_unique<ratelimit::RateLimit>(opts.rateLimitValue, params.rateLimitPeriod);
    auto h = std::make_unique<front::RateLimitHandler>();
    h->RT = f->limiter.get();
    h->Next = next;
    next = &f->Push(std::move(h));
  }
  if (opts.inspectEnabled && params.history) next = &f->Push(params.history(*next));
  if (set.RequestHeaders) {
    auto h = std::make_unique<front::RequestHeaderHandler>();
    h->Headers = *set.RequestHeaders;
    h->Next = next;
    next = &f->Push(std::move(h));
  }

  if (f->limiter) f->limiter->Start();
  // Port 0 lets the system pick a free port, so the real address is known only from the server
  // afterwards. By now next is the outermost handler, never null, as one of the first two branches
  // set it.
  auto server = httpext::Server::ListenLoopback(*f->loops, *next, 0, params.server);
  if (!server) {
    if (f->limiter) f->limiter->Stop();
    return std::unexpected(server.error());
  }
  // Stored in the front before it starts, so that Stop can reach a running server.
  f->server = std::move(*server);
  f->server->Start();
  return std::unique_ptr<HTTPFront>(std::move(f));
}

}  // namespace lumo::cmd
