// The figures of the status view, as JSON for /v1/metrics and as the Prometheus text format
// (version 0.0.4) for /metrics, so that a local Prometheus can scrape the inspector.
//
//   {"tunnel":{"connected":true,"address":"https://a.example","connected_since":"2024-05-01T10:00:00Z",
//    "reconnects":1},"requests":{"total":12,"in_flight":0,"rate_1m":0.2,"rate_5m":0.04,
//    "duration_p50":1500000,"duration_p90":...,"duration_p99":...},"bytes_in":10,"bytes_out":2048,
//    "open_connections":3}
//
// A process with several tunnels adds, after those keys, "tunnels":[{"name":"web","tunnel":{...},
// "requests":{...},"bytes_in":..,"bytes_out":..,"open_connections":..},...], one per tunnel.
//
// Durations are integer nanoseconds in JSON (null before the first request) and seconds in
// the Prometheus text; every name there begins with "lumo_".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "httpext/request_metrics.h"

namespace lumo::inspector {

struct TunnelFigures {
  bool connected = false;
  std::string address;
  std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> connectedSince;
  std::uint64_t reconnects = 0;
};

// NamedFigures are one tunnel's figures when a process runs several.
struct NamedFigures {
  std::string name;
  TunnelFigures tunnel;
  httpext::MetricsSnapshot requests;
  std::uint64_t openConnections = 0;
};

struct StatusFigures {
  TunnelFigures tunnel;
  httpext::MetricsSnapshot requests;
  std::uint64_t openConnections = 0;
  // Several tunnels: each one's figures, written after the others as "tunnels" (JSON) and as
  // series labelled tunnel="name" (Prometheus); the figures above then cover them all.
  std::vector<NamedFigures> tunnels;
};

[[nodiscard]] std::string MetricsJSON(const StatusFigures& f);
[[nodiscard]] std::string PrometheusText(const StatusFigures& f);

// PrometheusLabelValue escapes a label value: backslash, double quote and line feed.
[[nodiscard]] std::string PrometheusLabelValue(std::string_view value);

}  // namespace lumo::inspector
