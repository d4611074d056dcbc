/*
 * Renders one StatusFigures value as a JSON object or as Prometheus text, appending piece by piece
 * to a string. MetricsJSON runs AppendFigures for the totals and again for each named tunnel, so
 * both carry the same keys. PrometheusText writes the totals itself and leaves the named tunnels
 * to AppendPerTunnel, which loops over the tunnels once per family because a family's samples must
 * stay together. Names and addresses are escaped as they are written, by AppendJsonString or
 * PrometheusLabelValue, and nothing is kept between calls.
 */
#include "inspector/metrics_view.h"

#include <fmt/format.h>

#include "httpext/history_json.h"
#include "stringext/json_string.h"

namespace lumo::inspector {
namespace {

// Writes whole nanoseconds, so 1.5 ms becomes 1500000. A missing value becomes the bare JSON null,
// so callers must not put quotes around the result.
std::string NanosJSON(const std::optional<std::chrono::nanoseconds>& d) {
  return d ? std::to_string(d->count()) : "null";
}

// Seconds as Prometheus reads a float; NaN for a quantile with no observations yet.
std::string Seconds(const std::optional<std::chrono::nanoseconds>& d) {
  if (!d) return "NaN";
  // The conversion to double keeps the fraction: 1500000 ns becomes 0.0015.
  return fmt::format("{}", std::chrono::duration<double>(*d).count());
}

// The text format wants HELP and TYPE once per name and ahead of its samples, so call this first
// and then write the family's samples in one run. help is not escaped here, so it must hold no
// line break or backslash.
void Family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// Single writes a family of one sample without labels.
template <class Value>
void Single(std::string& out, std::string_view name, std::string_view type, std::string_view help, Value value) {
  Family(out, name, type, help);
  out += fmt::format("{} {}\n", name, value);
}


// PerTunnel writes a family with one sample per tunnel, labelled with its name.
template <class Value>
void PerTunnel(std::string& out, const std::vector<NamedFigures>& tunnels, std::string_view name, std::string_view type,
               std::string_view help, Value value) {
  Family(out, name, type, help);
  // Doubled braces are fmt's escape for a single one: tunnel web with the value 3 gives
  // name{tunnel="web"} 3. The callback picks the figure, so one loop serves plain fields and
  // computed values alike.
  for (const auto& t : tunnels) out += fmt::format("{}{{tunnel=\"{}\"}} {}\n", name, PrometheusLabelValue(t.name), value(t));
}

// AppendPerTunnel writes each tunnel's figures in families of their own, so that a sum over
// the labels does not count the totals again.
void AppendPerTunnel(std::string& out, const std::vector<NamedFigures>& tunnels) {
  PerTunnel(out, tunnels, "lumo_tunnel_http_requests_total", "counter", "Requests that passed the tunnel's front.",
            [](const NamedFigures& t) { return t.requests.requestsTotal; });
  PerTunnel(out, tunnels, "lumo_tunnel_http_requests_in_flight", "gauge", "Requests the tunnel's front answers now.",
            [](const NamedFigures& t) { return t.requests.inFlight; });
  // A summary puts quantile samples, a _sum and a _count under one header, which PerTunnel's
  // single sample per tunnel cannot express, so this family is written by hand.
  Family(out, "lumo_tunnel_http_request_duration_seconds", "summary", "Time to answer a request of the tunnel.");
  for (const auto& t : tunnels) {
    const std::string label = PrometheusLabelValue(t.name);
    for (const auto& [q, d] : {std::pair{"0.5", t.requests.p50}, {"0.9", t.requests.p90}, {"0.99", t.requests.p99}}) {
      out += fmt::format("lumo_tunnel_http_request_duration_seconds{{tunnel=\"{}\",quantile=\"{}\"}} {}\n", label, q,
                         Seconds(d));
    }
    out += fmt::format("lumo_tunnel_http_request_duration_seconds_sum{{tunnel=\"{}\"}} {}\n", label,
                       Seconds(t.requests.durationSum));
    out += fmt::format("lumo_tunnel_http_request_duration_seconds_count{{tunnel=\"{}\"}} {}\n", label,
                       t.requests.requestsTotal);
  }
  PerTunnel(out, tunnels, "lumo_tunnel_http_received_bytes_total", "counter", "Request body bytes the tunnel received.",
            [](const NamedFigures& t) { return t.requests.bytesIn; });
  PerTunnel(out, tunnels, "lumo_tunnel_http_sent_bytes_total", "counter", "Response body bytes the tunnel sent.",
            [](const NamedFigures& t) { return t.requests.bytesOut; });
  PerTunnel(out, tunnels, "lumo_tunnel_http_open_connections", "gauge", "Connections open to the tunnel's front.",
            [](const NamedFigures& t) { return t.openConnections; });
  // fmt would print a bool as true or false, but a sample must be a number, hence 1 or 0.
  PerTunnel(out, tunnels, "lumo_tunnel_up", "gauge", "1 while the tunnel is connected.",
            [](const NamedFigures& t) { return t.tunnel.connected ? 1 : 0; });
  PerTunnel(out, tunnels, "lumo_tunnel_retries_total", "counter", "Connection attempts of the tunnel after the first.",
            [](const NamedFigures& t) { return t.tunnel.reconnects; });
  Family(out, "lumo_tunnel_address_info", "gauge", "Each tunnel's public address.");
  for (const auto& t : tunnels) {
    // A sample's value can only be a number, so the address travels as a label on a constant 1.
    out += fmt::format("lumo_tunnel_address_info{{tunnel=\"{}\",address=\"{}\"}} 1\n", PrometheusLabelValue(t.name),
                       PrometheusLabelValue(t.tunnel.address));
  }
}

}  // namespace

std::string PrometheusLabelValue(std::string_view value) {
  std::string out;
  // Each input character is handled once and the output is not scanned again, so the backslash
  // added before a quote is not doubled: a"b becomes a\"b, while a\b becomes a\\b.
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

namespace {

// AppendFigures writes the keys of one tunnel's figures, without the braces around them.
void AppendFigures(std::string& out, const TunnelFigures& t, const httpext::MetricsSnapshot& r,
                   std::uint64_t openConnections) {
  // Leaves the tunnel object open; the string that writes reconnects closes it and opens requests,
  // which the duration string closes in turn. These pieces must therefore stay in this order.
  out += fmt::format(R"("tunnel":{{"connected":{},"address":)", t.connected);
  stringext::AppendJsonString(out, t.address);
  out += R"(,"connected_since":)";
  if (t.connectedSince) {
    stringext::AppendJsonString(out, httpext::FormatRFC3339Nano(*t.connectedSince));
  } else {
    out += "null";
  }
  out += fmt::format(R"(,"reconnects":{}}},"requests":{{"total":{},"in_flight":{},"rate_1m":{},"rate_5m":{},)",
                     t.reconnects, r.requestsTotal, r.inFlight, r.rate1m, r.rate5m);
  out += fmt::format(R"("duration_p50":{},"duration_p90":{},"duration_p99":{}}},)", NanosJSON(r.p50), NanosJSON(r.p90),
                     NanosJSON(r.p99));
  // Ends without a comma, so that a caller can either close the object or go on with a key that
  // brings its own leading comma.
  out += fmt::format(R"("bytes_in":{},"bytes_out":{},"open_connections":{})", r.bytesIn, r.bytesOut, openConnections);
}

}  // namespace

std::string MetricsJSON(const StatusFigures& f) {
  std::string out = "{";
  AppendFigures(out, f.tunnel, f.requests, f.openConnections);
  // Without named tunnels the key is left out altogether, not written as an empty list.
  if (!f.tunnels.empty()) {
    out += R"(,"tunnels":[)";
    for (std::size_t i = 0; i < f.tunnels.size(); ++i) {
      const auto& t = f.tunnels[i];
      // Opens the item, with a comma in front for all but the first; the closing brace follows
      // AppendFigures, which writes none around its keys.
      out += i == 0 ? R"({"name":)" : R"(,{"name":)";
      stringext::AppendJsonString(out, t.name);
      out += ',';
      AppendFigures(out, t.tunnel, t.requests, t.openConnections);
      out += '}';
    }
    out += ']';
  }
  out += '}';
  return out;
}

std::string PrometheusText(const StatusFigures& f) {
  const auto& r = f.requests;
  std::string out;
  Single(out, "lumo_http_requests_total", "counter", "Requests that passed the front.", r.requestsTotal);
  Single(out, "lumo_http_requests_in_flight", "gauge", "Requests being answered now.", r.inFlight);
  // Two samples share this header and differ in their window label, so Single, which writes one
  // sample without labels, does not fit.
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
  // Without a connect time the whole family is left out, header included, since a zero would read
  // as 1970. A connect time of 2024-05-01T10:00:00Z gives 1714557600.
  if (f.tunnel.connectedSince) {
    Single(out, "lumo_tunnel_connected_since_seconds", "gauge", "When the tunnel connected, in Unix time.",
           std::chrono::duration<double>(f.tunnel.connectedSince->time_since_epoch()).count());
  }
  Family(out, "lumo_tunnel_info", "gauge", "The tunnel's public address.");
  out += fmt::format("lumo_tunnel_info{{address=\"{}\"}} 1\n", PrometheusLabelValue(f.tunnel.address));
  if (!f.tunnels.empty()) AppendPerTunnel(out, f.tunnels);
  return out;
}

}  // namespace lumo::inspector
