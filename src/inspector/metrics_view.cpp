#include "inspector/metrics_view.h"

#include <fmt/format.h>

#include "httpext/history_json.h"
#include "stringext/json_string.h"

namespace lumo::inspector {
namespace {

std::string NanosJSON(const std::optional<std::chrono::nanoseconds>& d) {
  return d ? std::to_string(d->count()) : "null";
}

// Seconds as Prometheus reads a float; NaN for a quantile with no observations yet.
std::string Seconds(const std::optional<std::chrono::nanoseconds>& d) {
  if (!d) return "NaN";
  return fmt::format("{}", std::chrono::duration<double>(*d).count());
}

void Family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// Single writes a family of one sample without labels.
template <class Value>
void Single(std::string& out, std::string_view name, std::string_view type, std::string_view help, Value value) {
  Family(out, name, type, help);
  out += fmt::format("{} {}\n", name, value);
}

}  // namespace

std::string PrometheusLabelValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string MetricsJSON(const StatusFigures& f) {
  const auto& r = f.requests;
  std::string out = fmt::format(R"({{"tunnel":{{"connected":{},"address":)", f.tunnel.connected);
  stringext::AppendJsonString(out, f.tunnel.address);
  out += R"(,"connected_since":)";
  if (f.tunnel.connectedSince) {
    stringext::AppendJsonString(out, httpext::FormatRFC3339Nano(*f.tunnel.connectedSince));
  } else {
    out += "null";
  }
  out += fmt::format(R"(,"reconnects":{}}},"requests":{{"total":{},"in_flight":{},"rate_1m":{},"rate_5m":{},)",
                     f.tunnel.reconnects, r.requestsTotal, r.inFlight, r.rate1m, r.rate5m);
  out += fmt::format(R"("duration_p50":{},"duration_p90":{},"duration_p99":{}}},)", NanosJSON(r.p50), NanosJSON(r.p90),
                     NanosJSON(r.p99));
  out += fmt::format(R"("bytes_in":{},"bytes_out":{},"open_connections":{}}})", r.bytesIn, r.bytesOut,
                     f.openConnections);
  return out;
}

std::string PrometheusText(const StatusFigures& f) {
  const auto& r = f.requests;
  std::string out;
  Single(out, "lumo_http_requests_total", "counter", "Requests that passed the front.", r.requestsTotal);
  Single(out, "lumo_http_requests_in_flight", "gauge", "Requests being answered now.", r.inFlight);
  Family(out, "lumo_http_request_rate", "gauge", "Requests per second over the last window.");
  out += fmt::format("lumo_http_request_rate{{window=\"1m\"}} {}\n", r.rate1m);
  out += fmt::format("lumo_http_request_rate{{window=\"5m\"}} {}\n", r.rate5m);
  Family(out, "lumo_http_request_duration_seconds", "summary", "Time to answer a request, since the start.");
  out += fmt::format("lumo_http_request_duration_seconds{{quantile=\"0.5\"}} {}\n", Seconds(r.p50));
  out += fmt::format("lumo_http_request_duration_seconds{{quantile=\"0.9\"}} {}\n", Seconds(r.p90));
  out += fmt::format("lumo_http_request_duration_seconds{{quantile=\"0.99\"}} {}\n", Seconds(r.p99));
  out += fmt::format("lumo_http_request_duration_seconds_sum {}\n", Seconds(r.durationSum));
  out += fmt::format("lumo_http_request_duration_seconds_count {}\n", r.requestsTotal);
  Single(out, "lumo_http_received_bytes_total", "counter", "Request body bytes received.", r.bytesIn);
  Single(out, "lumo_http_sent_bytes_total", "counter", "Response body bytes sent.", r.bytesOut);
  Single(out, "lumo_http_open_connections", "gauge", "Connections open to the front.", f.openConnections);
  Single(out, "lumo_tunnel_connected", "gauge", "1 while the tunnel is connected.", f.tunnel.connected ? 1 : 0);
  Single(out, "lumo_tunnel_reconnects_total", "counter", "Connection attempts after the first.", f.tunnel.reconnects);
  if (f.tunnel.connectedSince) {
    Single(out, "lumo_tunnel_connected_since_seconds", "gauge", "When the tunnel connected, in Unix time.",
           std::chrono::duration<double>(f.tunnel.connectedSince->time_since_epoch()).count());
  }
  Family(out, "lumo_tunnel_info", "gauge", "The tunnel's public address.");
  out += fmt::format("lumo_tunnel_info{{address=\"{}\"}} 1\n", PrometheusLabelValue(f.tunnel.address));
  return out;
}

}  // namespace lumo::inspector
