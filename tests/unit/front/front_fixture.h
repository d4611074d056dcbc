// The `http` command's front as the command assembles it, on loopback, for tests.
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cmd/http_front.h"
#include "httpext/history_handler.h"
#include "test_support.h"

namespace lumo::testing {

// Builds a complete HTTP front on loopback for one test and stops it when the object goes out of
// scope. The constructor turns the options into tunnel settings and starts the front towards the
// given backend port; if either step fails it throws, so a test body does not run without a front.
// The front is given pointers to the options and settings, which is why they are members that live
// as long as it does. Request builds the raw text that tests send to Address().
struct Front {
  // withHistory adds the request history as the command wraps it (it assigns request ids).
  Front(cmd::httpCommandOptions o, int backendPort, std::chrono::nanoseconds period = std::chrono::hours(1),
        bool withHistory = false)
      : opts(std::move(o)) {
    cmd::HistoryWrap wrap;
    if (withHistory) {
      // The lambda keeps this; a Front can be neither copied nor moved, so the pointer stays good.
      wrap = [this](httpext::Handler& next) { return httpext::NewHistoryHandler(history, true, false, next); };
    }
    auto s = cmd::TunnelSettingsFromHTTPOptions(opts, "https://api.example");
    if (!s) throw std::runtime_error(s.error().Text());
    settings = std::move(*s);
    portText = std::to_string(backendPort);
    auto url = cmd::parseLocalURL(cmd::localURLText(portText));
    auto started = cmd::StartHTTPFront({.opts = &opts,
                                        .settings = &settings,
                                        .portText = portText,
                                        .localURL = *url,
                                        .history = wrap,
                                        .rateLimitPeriod = period,
                                        .threads = 2});
    if (!started) throw std::runtime_error(started.error().Text());
    front = std::move(*started);
  }
  ~Front() { front->Stop(); }
  std::string Address() const { return front->Address(); }

  cmd::httpCommandOptions opts;
  core::TunnelSettings settings;
  std::string portText;
  std::shared_ptr<httpext::RequestHistory> history = std::make_shared<httpext::RequestHistory>();
  // Declared last, so it is destroyed first, while what it points to still exists.
  std::unique_ptr<cmd::HTTPFront> front;
};

inline std::string Request(std::string_view method, std::string_view target, std::vector<std::string> headers = {},
                    std::string_view body = {}) {
  std::string raw = fmt::format("{} {} HTTP/1.1\r\nHost: public.example\r\n", method, target);
  for (const auto& h : headers) raw += h + "\r\n";
  // An empty body gets no length field at all, not a zero one.
  if (!body.empty()) raw += fmt::format("Content-Length: {}\r\n", body.size());
  raw += "\r\n";
  raw += body;
  return raw;
}

}  // namespace lumo::testing
