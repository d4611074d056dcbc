/*
 * Checks the two renderings of one StatusFigures value, JSON and Prometheus text, against literals
 * written out in full. Figures() supplies the shared sample; the tests render it as it is, render
 * a default-made value to see how absent figures appear, and add named tunnels to see what the
 * renderers append. The exact comparisons pin key order, number format and escaping, so a change
 * to either renderer's output shows up here as a text difference. The tests share no state,
 * because each call to Figures() builds a new value.
 */
#include "inspector/metrics_view.h"

#include <gtest/gtest.h>

namespace lumo::inspector {
namespace {

using namespace std::chrono_literals;

// Gives the figures nonzero values, and nearly all of them different ones, so that a renderer that
// mixes up two fields or leaves one out changes the expected text. The per-tunnel list stays
// empty, which keeps the "tunnels" key and the per-tunnel families out of the output.
StatusFigures Figures() {
  StatusFigures f;
  f.tunnel.connected = true;
  // The address holds a quote, a backslash and a newline, the three characters that a Prometheus
  // label value must escape and that JSON must escape as well.
  f.tunnel.address = "https://a.example/\"x\"\\\n";
  // The half second proves that fractions survive: JSON shows 10:00:00.5Z, and the Prometheus
  // gauge shows 1714557600.5.
  f.tunnel.connectedSince = std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + 10h + 500ms;
  f.tunnel.reconnects = 2;
  f.requests.requestsTotal = 12;
  f.requests.inFlight = 1;
  f.requests.rate1m = 0.2;
  f.requests.rate5m = 0.04;
  // JSON reports durations as whole nanoseconds and Prometheus as seconds, so 1500us becomes
  // 1500000 in one and 0.0015 in the other.
  f.requests.p50 = 1500us;
  f.requests.p90 = 20ms;
  f.requests.p99 = 2s;
  f.requests.durationSum = 2500ms;
  f.requests.bytesIn = 10;
  f.requests.bytesOut = 2048;
  f.openConnections = 3;
  return f;
}

TEST(MetricsView, JSONHoldsEveryFigure) {
  EXPECT_EQ(MetricsJSON(Figures()),
            R"({"tunnel":{"connected":true,"address":"https://a.example/\"x\"\\\n","connected_since":)"
            R"("2024-05-01T10:00:00.5Z","reconnects":2},"requests":{"total":12,"in_flight":1,"rate_1m":0.2,)"
            R"("rate_5m":0.04,"duration_p50":1500000,"duration_p90":20000000,"duration_p99":2000000000},)"
            R"("bytes_in":10,"bytes_out":2048,"open_connections":3})");
  // A default-made value separates "no figure yet" from zero: the quantiles and the connection
  // time become null, while counters and rates are printed as 0.
  StatusFigures empty;
  EXPECT_EQ(MetricsJSON(empty),
            R"({"tunnel":{"connected":false,"address":"","connected_since":null,"reconnects":0},)"
            R"("requests":{"total":0,"in_flight":0,"rate_1m":0,"rate_5m":0,"duration_p50":null,)"
            R"("duration_p90":null,"duration_p99":null},"bytes_in":0,"bytes_out":0,"open_connections":0})");
}

// Written by hand from the Prometheus text exposition format 0.0.4: HELP and TYPE lines,
// samples with seconds as floats, label values with \\, \" and \n escaped.
TEST(MetricsView, PrometheusTextFollowsTheExpositionFormat) {
  EXPECT_EQ(PrometheusText(Figures()),
            "# HELP lumo_http_requests_total Requests that passed the front.\n"
            "# TYPE lumo_http_requests_total counter\n"
            "lumo_http_requests_total 12\n"
            "# HELP lumo_http_requests_in_flight Requests being answered now.\n"
            "# TYPE lumo_http_requests_in_flight gauge\n"
            "lumo_http_requests_in_flight 1\n"
            "# HELP lumo_http_request_rate Requests per second over the last window.\n"
            "# TYPE lumo_http_request_rate gauge\n"
            "lumo_http_request_rate{window=\"1m\"} 0.2\n"
            "lumo_http_request_rate{window=\"5m\"} 0.04\n"
            "# HELP lumo_http_request_duration_seconds Time to answer a request, since the start.\n"
            "# TYPE lumo_http_request_duration_seconds summary\n"
            "lumo_http_request_duration_seconds{quantile=\"0.5\"} 0.0015\n"
            "lumo_http_request_duration_seconds{quantile=\"0.9\"} 0.02\n"
            "lumo_http_request_duration_seconds{quantile=\"0.99\"} 2\n"
            "lumo_http_request_duration_seconds_sum 2.5\n"
            "lumo_http_request_duration_seconds_count 12\n"
            "# HELP lumo_http_received_bytes_total Request body bytes received.\n"
            "# TYPE lumo_http_received_bytes_total counter\n"
            "lumo_http_received_bytes_total 10\n"
            "# HELP lumo_http_sent_bytes_total Response body bytes sent.\n"
            "# TYPE lumo_http_sent_bytes_total counter\n"
            "lumo_http_sent_bytes_total 2048\n"
            "# HELP lumo_http_open_connections Connections open to the front.\n"
            "# TYPE lumo_http_open_connections gauge\n"
            "lumo_http_open_connections 3\n"
            "# HELP lumo_tunnel_connected 1 while the tunnel is connected.\n"
            "# TYPE lumo_tunnel_connected gauge\n"
            "lumo_tunnel_connected 1\n"
            "# HELP lumo_tunnel_reconnects_total Connection attempts after the first.\n"
            "# TYPE lumo_tunnel_reconnects_total counter\n"
            "lumo_tunnel_reconnects_total 2\n"
            "# HELP lumo_tunnel_connected_since_seconds When the tunnel connected, in Unix time.\n"
            "# TYPE lumo_tunnel_connected_since_seconds gauge\n"
            "lumo_tunnel_connected_since_seconds 1714557600.5\n"
            "# HELP lumo_tunnel_info The tunnel's public address.\n"
            "# TYPE lumo_tunnel_info gauge\n"
            "lumo_tunnel_info{address=\"https://a.example/\\\"x\\\"\\\\\\n\"} 1\n");
}

TEST(MetricsView, SeveralTunnelsComeAfterTheFiguresOfAll) {
  StatusFigures f = Figures();
  // Only p50 is set among the quantiles, and the connection time is left out, so a single tunnel
  // shows both present and absent figures: 2000000 beside null in JSON, 0.002 beside NaN in the
  // text.
  NamedFigures web;
  web.name = "web";
  web.tunnel.connected = true;
  web.tunnel.address = "https://web.example";
  web.requests.requestsTotal = 9;
  web.requests.p50 = 2ms;
  web.requests.durationSum = 1500ms;
  web.requests.bytesOut = 2000;
  web.openConnections = 2;
  NamedFigures api;
  // The quote in the name must be escaped both as a JSON string and as a label value. The other
  // fields keep their defaults, so an idle tunnel is still listed, with zeros and nulls.
  api.name = "a\"pi";
  f.tunnels = {web, api};
  const std::string json = MetricsJSON(f);
  // The output without tunnels serves as the expected prefix. Its last character is the closing
  // brace, which moves behind the tunnels array, hence the size() - 1 in the comparisons below.
  const std::string alone = MetricsJSON(Figures());
  // Every key of one tunnel, in its place, then the tunnels.
  ASSERT_EQ(json.substr(0, alone.size() - 1), alone.substr(0, alone.size() - 1));
  EXPECT_EQ(json.substr(alone.size() - 1),
            R"(,"tunnels":[{"name":"web","tunnel":{"connected":true,"address":"https://web.example",)"
            R"("connected_since":null,"reconnects":0},"requests":{"total":9,"in_flight":0,"rate_1m":0,"rate_5m":0,)"
            R"("duration_p50":2000000,"duration_p90":null,"duration_p99":null},"bytes_in":0,"bytes_out":2000,)"
            R"("open_connections":2},{"name":"a\"pi","tunnel":{"connected":false,"address":"","connected_since":null,)"
            R"("reconnects":0},"requests":{"total":0,"in_flight":0,"rate_1m":0,"rate_5m":0,"duration_p50":null,)"
            R"("duration_p90":null,"duration_p99":null},"bytes_in":0,"bytes_out":0,"open_connections":0}]})");

  const std::string text = PrometheusText(f);
  const std::string aloneText = PrometheusText(Figures());
  // The text format has no closing character, so the whole output without tunnels must be an
  // unchanged prefix. ASSERT stops the test here, since the cut below would be meaningless if the
  // prefixes differed.
  ASSERT_EQ(text.substr(0, aloneText.size()), aloneText);
  const std::string perTunnel = text.substr(aloneText.size());
  // Picked lines stand for the whole block. Those that span several lines also pin the order: TYPE
  // comes directly before the samples, and web comes before a"pi, as in f.tunnels.
  for (const char* line : {
           "# TYPE lumo_tunnel_http_requests_total counter\n"
           "lumo_tunnel_http_requests_total{tunnel=\"web\"} 9\n"
           "lumo_tunnel_http_requests_total{tunnel=\"a\\\"pi\"} 0\n",
           "lumo_tunnel_http_request_duration_seconds{tunnel=\"web\",quantile=\"0.5\"} 0.002\n",
           "lumo_tunnel_http_request_duration_seconds{tunnel=\"web\",quantile=\"0.9\"} NaN\n",
           "lumo_tunnel_http_request_duration_seconds_sum{tunnel=\"web\"} 1.5\n",
           "lumo_tunnel_http_request_duration_seconds_count{tunnel=\"web\"} 9\n",
           "lumo_tunnel_http_sent_bytes_total{tunnel=\"web\"} 2000\n",
           "lumo_tunnel_http_open_connections{tunnel=\"web\"} 2\n",
           "lumo_tunnel_up{tunnel=\"web\"} 1\nlumo_tunnel_up{tunnel=\"a\\\"pi\"} 0\n",
           "lumo_tunnel_address_info{tunnel=\"web\",address=\"https://web.example\"} 1\n",
       }) {
    EXPECT_NE(perTunnel.find(line), std::string::npos) << line;
  }
  // Each family is described once, before its samples.
  for (std::size_t at = 0; (at = perTunnel.find("# TYPE ", at)) != std::string::npos; ++at) {
    // The 7 is the length of "# TYPE ", so the name runs from there to the next space.
    const std::string name = perTunnel.substr(at + 7, perTunnel.find(' ', at + 7) - at - 7);
    // The first and last match coincide only if the family is declared once. The space after the
    // name keeps a family from matching a longer name that begins the same way.
    EXPECT_EQ(perTunnel.find("# TYPE " + name + " "), perTunnel.rfind("# TYPE " + name + " ")) << name;
    // A missing HELP line fails too, because find then returns npos, which is larger than any
    // position.
    EXPECT_LT(perTunnel.find("# HELP " + name + " "), at) << name;
  }
}

TEST(MetricsView, QuantilesWithoutObservationsAreNaN) {
  const std::string text = PrometheusText(StatusFigures{});
  EXPECT_NE(text.find("lumo_http_request_duration_seconds{quantile=\"0.99\"} NaN\n"), std::string::npos);
  // Without a connection time the family is left out altogether, whereas a quantile without a
  // value keeps its line and reads NaN.
  EXPECT_EQ(text.find("lumo_tunnel_connected_since_seconds"), std::string::npos);
}

}  // namespace
}  // namespace lumo::inspector
