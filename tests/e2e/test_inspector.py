"""The request history and the inspector's API, through the front as a visitor and a user
see them."""
import json
import os
import pty
import re
import select
import socket
import subprocess
import time
import urllib.parse

import pytest
import requests

from driver_support import SANITIZED, Driver, backend, inspector_port_base, start_driver, DRIVER  # noqa: F401 (fixture)

EN_DASH = "\u2013"


@pytest.fixture
def driver(backend):
    d = start_driver("--backend", backend.address, "--first-port", str(inspector_port_base()), "--no-colors")
    yield d
    d.stop()


def history(d):
    r = requests.get(d.inspector + "/v1/history", timeout=10)
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "application/json"
    assert not r.text.endswith("\n")
    return r.json()


def test_proxied_request_is_recorded_and_logged(backend, driver):
    r = requests.get(driver.front + "/a%20b?x=1", headers={"X-Forwarded-For": "203.0.113.7, 10.0.0.1",
                                                           "User-Agent": "e2e/1"}, timeout=10)
    assert r.status_code == 200
    entries = history(driver)
    assert len(entries) == 1
    e = entries[0]
    # The record's keys in their order, and the newer ones after them.
    assert list(e) == ["id", "duration", "request", "response", "create_time", "replay_of"]
    assert list(e["request"]) == ["method", "path", "user_agent", "remote_addr", "headers", "query", "body",
                                  "body_size"]
    assert list(e["response"]) == ["status", "status_code", "body", "body_size", "headers"]
    assert e["request"]["query"] == "x=1" and e["request"]["body"] == "" and e["request"]["body_size"] == 0
    assert e["replay_of"] == ""
    assert re.fullmatch(r"[0-9A-Za-z]{27}", e["id"])
    assert e["request"]["path"] == "/a b"
    assert e["request"]["user_agent"] == "e2e/1"
    assert e["request"]["remote_addr"] == "203.0.113.7"
    assert e["request"]["headers"]["X-Request-Id"] == [e["id"]]
    assert "Host" not in e["request"]["headers"]
    assert e["response"]["status"] == "OK" and e["response"]["status_code"] == 200
    assert e["response"]["body"] == "hello </a%20b> & bye"
    assert e["response"]["body_size"] == len("hello </a%20b> & bye")
    assert e["response"]["headers"]["X-Multi"] == ["one", "two"]
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z", e["create_time"])
    assert isinstance(e["duration"], int) and e["duration"] > 0
    # The local service got the id, and the JSON text escapes markup.
    path, headers = backend.seen[-1]
    assert headers["x-request-id"] == e["id"]
    raw = requests.get(driver.inspector + "/v1/history", timeout=10).text
    assert "\\u003c/a%20b\\u003e \\u0026 bye" in raw
    log = driver.stop()
    assert f"GET /a b {EN_DASH} 200 OK" in log
    assert "\x1b[" not in log.split("GET /a b")[1].split("\n")[0]


def test_statuses_and_brought_ids(backend, driver):
    requests.get(driver.front + "/notmodified", timeout=10)
    requests.get(driver.front + "/crash", timeout=10)
    requests.get(driver.front + "/hangup", timeout=10)
    for _ in range(2):
        requests.get(driver.front + "/same", headers={"X-Request-ID": "client-id"}, timeout=10)
    entries = history(driver)
    assert [(e["request"]["path"], e["response"]["status_code"]) for e in entries] == [
        ("/notmodified", 304), ("/crash", 500), ("/hangup", 502), ("/same", 200), ("/same", 200)]
    assert entries[0]["response"]["body"] == "" and entries[0]["response"]["body_size"] == 0
    assert entries[2]["id"] in entries[2]["response"]["body"]  # the 502 page names the id
    assert entries[3]["id"] == entries[4]["id"] == "client-id"


def test_large_bodies_stream_through_with_flat_memory(driver):
    size = 256 * 1024 * 1024
    before = driver.peak_rss_kib()
    with requests.get(driver.front + f"/big?n={size}", stream=True, timeout=60) as r:
        got = sum(len(c) for c in r.iter_content(1024 * 1024))
    assert got == size
    with requests.get(driver.front + "/download?n=4096", timeout=10) as r:
        assert len(r.content) == 4096
    entries = history(driver)
    assert [(e["response"]["body"], e["response"]["body_size"]) for e in entries] == [
        ("<skipped>", size), ("<skipped>", 4096)]
    if SANITIZED:
        pytest.skip("the memory bound is meaningless under AddressSanitizer")
    grown_mib = (driver.peak_rss_kib() - before) / 1024
    assert grown_mib < 64, f"peak memory grew by {grown_mib:.0f} MiB for a {size >> 20} MiB body"


def test_event_stream_and_protocol_switch_pass_through(backend, driver):
    host, port = driver.info["front"].split(":")
    backend.events_released.clear()
    with socket.create_connection((host, int(port)), timeout=30) as s:
        s.sendall(b"GET /events HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        received = b""
        # The service holds the rest of the stream until the first event is here: a front that
        # waited for the stream to end would never deliver it (and time out).
        while b"data: 0" not in received:
            chunk = s.recv(4096)
            assert chunk, "the stream ended before its first event"
            received += chunk
        assert b"data: 1" not in received
        backend.events_released.set()
        while chunk := s.recv(4096):
            received += chunk
    assert b"data: 1" in received and b"data: 2" in received

    with socket.create_connection((host, int(port)), timeout=10) as s:
        s.sendall(b"GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n")
        head = b""
        while b"\r\n\r\n" not in head:
            head += s.recv(4096)
        assert head.startswith(b"HTTP/1.1 101 ")
        s.sendall(b"ping")
        assert s.recv(4) == b"ping"
    deadline = time.monotonic() + 10
    while len(history(driver)) < 2 and time.monotonic() < deadline:
        time.sleep(0.05)
    events, ws = history(driver)
    assert events["response"]["body"] == "data: 0\n\ndata: 1\n\ndata: 2\n\n"
    assert (ws["response"]["status_code"], ws["response"]["status"]) == (101, "Switching Protocols")
    assert (ws["response"]["body"], ws["response"]["body_size"]) == ("", 0)


def test_file_server_mode(tmp_path):
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "data.txt").write_text("file contents")
    d = start_driver("--file-server", str(tmp_path), "--first-port", str(inspector_port_base()), "--no-colors")
    try:
        assert requests.get(d.front + "/sub/", timeout=10).status_code == 200
        assert requests.get(d.front + "/sub/data.txt", timeout=10).text == "file contents"
        listing, data = history(d)
        assert (listing["response"]["status_code"], listing["response"]["status"]) == (200, "OK")
        assert "data.txt" in listing["response"]["body"]
        assert (data["response"]["body"], data["response"]["body_size"]) == ("<skipped>", 13)
    finally:
        log = d.stop()
    assert f"GET /sub/ {EN_DASH} 200 OK" in log


def test_basic_auth_refusal_is_recorded(backend):
    d = start_driver("--backend", backend.address, "--basic-auth", "alice:pw", "--first-port",
                     str(inspector_port_base()), "--no-colors")
    try:
        assert requests.get(d.front + "/private", timeout=10).status_code == 401
        assert requests.get(d.front + "/private", auth=("alice", "pw"), timeout=10).status_code == 200
        assert [e["response"]["status_code"] for e in history(d)] == [401, 200]
    finally:
        log = d.stop()
    assert f"GET /private {EN_DASH} 401 Unauthorized" in log


def test_without_inspection_nothing_is_recorded_or_listened(backend):
    d = start_driver("--backend", backend.address, "--no-inspect")
    try:
        assert d.info["inspector"] == 0
        requests.get(d.front + "/plain", timeout=10)
        path, headers = backend.seen[-1]
        assert path == "/plain" and "x-request-id" not in headers
    finally:
        log = d.stop()
    assert "GET /plain" not in log


def test_inspector_routes(driver):
    base = driver.inspector
    assert requests.get(base + "/v1/history", timeout=10).text == "[]"
    requests.get(driver.front + "/one", timeout=10)
    assert len(history(driver)) == 1
    for method in ("POST", "PUT"):
        assert len(requests.request(method, base + "/v1/history", timeout=10).json()) == 1
    r = requests.delete(base + "/v1/history", timeout=10)
    assert (r.status_code, r.text) == (200, "[]")
    assert requests.get(base + "/v1/history", timeout=10).text == "[]"
    requests.get(driver.front + "/two", timeout=10)
    assert [e["request"]["path"] for e in history(driver)] == ["/two"]

    assert requests.get(base + "/v1/status", timeout=10).text == '{"connected":false,"address":""}'
    settings = [requests.request(m, base + "/v1/settings", timeout=10).text for m in ("GET", "DELETE")]
    assert settings[0] == settings[1]
    assert list(json.loads(settings[0])) == [
        "request_headers", "response_headers", "basic_auth_users", "auth_keys", "cidr_allow", "cidr_deny",
        "file_server_dir", "verify_webhook_provider", "rate_limit_value", "tunnel_address", "tunnel_location"]
    for path in ("/v1/history/", "/v1/status/x"):
        assert requests.get(base + path, timeout=10).status_code == 404
    page = requests.get(base + "/", timeout=10)
    assert page.status_code == 200 and 'ng-app="myApp"' in page.text


def read_until(fd, needle, timeout=10):
    out = b""
    deadline = time.monotonic() + timeout
    while needle not in out and time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.1)
        if ready:
            try:
                out += os.read(fd, 65536)
            except OSError:
                break
    return out


@pytest.mark.parametrize("flags,env,colored", [
    ([], {}, True),
    (["--no-colors"], {}, False),
    ([], {"NO_COLOR": "1"}, False),
    ([], {"TERM": "dumb"}, False),
])
def test_console_line_colours_on_a_terminal(backend, flags, env, colored):
    master, slave = pty.openpty()
    d = Driver("--backend", backend.address, "--first-port", str(inspector_port_base()), *flags,
               env={"TERM": "xterm", "NO_COLOR": "", **env}, stdout=slave, stderr=slave)
    os.close(slave)
    try:
        out = read_until(master, b"}\r\n")
        d.read_info(out.decode().strip().splitlines()[-1])
        for path, code in [("/ok", 200), ("/notmodified", 304), ("/private", None), ("/crash", 500)]:
            requests.get(d.front + path, timeout=10)
        log = read_until(master, b"/crash").decode() + read_until(master, b"\n", 2).decode()
    finally:
        d.stop()
        os.close(master)
    expected = {"/ok": ("36", "200 OK"), "/notmodified": ("36", "304 Not Modified"),
                "/crash": ("31", "500 Internal Server Error")}
    for path, (color, text) in expected.items():
        if colored:
            assert f"GET {path} {EN_DASH} \x1b[{color}m{text}\x1b[0m" in log
        else:
            assert f"GET {path} {EN_DASH} {text}" in log
            assert f"\x1b[{color}m{text}" not in log


REPLAY_HEADERS = {"Content-Type": "application/json", "X-Lumo-Inspector": "1"}


def replay(d, entry_id, changes=None, headers=REPLAY_HEADERS):
    return requests.post(f"{d.inspector}/v1/history/{urllib.parse.quote(entry_id, safe='')}/replay",
                         data=json.dumps(changes or {}), headers=headers, timeout=30)


def test_request_bodies_are_recorded_within_the_bounds(backend, driver):
    doc = {"name": "<b>x</b>", "n": [1, 2]}
    r = requests.post(driver.front + "/echo?a=1&b=%3C2%3E", json=doc, timeout=10)
    assert r.json() == doc
    big = b"y" * (2 * 1024 * 1024)
    requests.post(driver.front + "/upload", data=big, headers={"Content-Type": "text/plain"}, timeout=30)
    binary = bytes(range(256))
    requests.post(driver.front + "/bin", data=binary, headers={"Content-Type": "image/png"}, timeout=10)
    at_bound = b"z" * (1024 * 1024)
    requests.post(driver.front + "/bound", data=at_bound, timeout=30)

    json_entry, big_entry, bin_entry, bound_entry = history(driver)
    assert json.loads(json_entry["request"]["body"]) == doc
    assert json_entry["request"]["body_size"] == len(json.dumps(doc).encode())
    assert json_entry["request"]["query"] == "a=1&b=%3C2%3E"
    assert json.loads(json_entry["response"]["body"]) == doc
    assert big_entry["request"]["body"] == "<skipped>" and big_entry["request"]["body_size"] == len(big)
    assert ("POST", "/upload", big) in backend.bodies  # the service got it whole all the same
    assert bound_entry["request"]["body"] == at_bound.decode() and bound_entry["request"]["body_size"] == len(at_bound)
    # The JSON form cannot carry bytes that are not UTF-8; the body route gives them as sent.
    assert bin_entry["request"]["body_size"] == 256
    raw = requests.get(f"{driver.inspector}/v1/history/{bin_entry['id']}/request/body", timeout=10)
    assert raw.status_code == 200 and raw.content == binary
    assert raw.headers["Content-Type"] == "application/octet-stream"
    assert raw.headers["X-Content-Type-Options"] == "nosniff"
    skipped = requests.get(f"{driver.inspector}/v1/history/{big_entry['id']}/request/body", timeout=10)
    assert skipped.status_code == 404 and "not kept" in skipped.json()["error"]


def test_a_refused_request_body_is_not_taken_for_what_was_sent(backend):
    d = start_driver("--backend", backend.address, "--basic-auth", "alice:secret", "--first-port",
                     str(inspector_port_base() + 2), "--no-colors")
    try:
        r = requests.post(d.front + "/private", data=b"q" * 100, timeout=10)
        assert r.status_code == 401
        (e,) = history(d)
        # The refusal read nothing of it: the announced length, and no body text.
        assert e["request"]["body"] == "<skipped>" and e["request"]["body_size"] == 100
    finally:
        d.stop()


def test_replay_sends_the_request_again_and_records_it(backend, driver):
    requests.post(driver.front + "/echo?x=1", data=b'{"a":1}', headers={"Content-Type": "application/json",
                                                                         "X-Custom": "orig"}, timeout=10)
    (original,) = history(driver)
    before = len(backend.bodies)

    r = replay(driver, original["id"])
    assert r.status_code == 200, r.text
    again = r.json()
    assert again["replay_of"] == original["id"] and again["id"] != original["id"]
    assert again["request"]["query"] == "x=1" and again["request"]["body"] == '{"a":1}'
    assert again["response"]["body"] == '{"a":1}'
    assert backend.bodies[before:] == [("POST", "/echo", b'{"a":1}')]
    path, headers = backend.seen[-1]
    assert path == "/echo" and headers["x-custom"] == "orig" and headers["x-request-id"] == again["id"]

    r = replay(driver, original["id"], {"method": "PUT", "path": "/echo", "query": "y=2",
                                        "headers": {"X-Custom": ["edited"], "Content-Type": ["text/plain"]},
                                        "body": "new body"})
    assert r.status_code == 200, r.text
    edited = r.json()
    assert backend.bodies[-1] == ("PUT", "/echo", b"new body")
    assert backend.seen[-1][1]["x-custom"] == "edited"
    assert edited["request"]["method"] == "PUT" and edited["request"]["query"] == "y=2"
    assert edited["response"]["body"] == "new body"
    # Both are recorded like any other request, in order.
    assert [e["id"] for e in history(driver)] == [original["id"], again["id"], edited["id"]]


def test_replay_refuses_what_it_cannot_or_may_not_send(backend, driver):
    requests.post(driver.front + "/upload", data=b"u" * (2 * 1024 * 1024), timeout=30)
    requests.get(driver.front + "/hello", timeout=10)
    big, small = history(driver)
    cases = [
        # (entry, changes, headers, status, error text)
        (big, {}, REPLAY_HEADERS, 409, "the recorded request body (2097152 bytes) was not kept, so it cannot be "
                                       "sent again unchanged: give the body to send"),
        (small, {"path": "//evil.example/x\r\n"}, REPLAY_HEADERS, 400, '"path" must not hold control characters'),
        (small, {"headers": {"X-A": ["1\r\nX-Injected: 2"]}}, REPLAY_HEADERS, 400,
         'header "X-A" has a value with a control character'),
        (small, {"method": "GET / HTTP/1.0"}, REPLAY_HEADERS, 400, '"method" must be a token such as GET or POST'),
        (small, {"shell": "rm -rf /"}, REPLAY_HEADERS, 400, 'unknown field "shell"'),
        (small, {}, {"Content-Type": "text/plain", "X-Lumo-Inspector": "1"}, 415,
         "a replay takes Content-Type: application/json"),
        (small, {}, {"Content-Type": "application/json"}, 403,
         "a replay is started only by the inspector's pages (X-Lumo-Inspector: 1)"),
        ({"id": "no-such-id"}, {}, REPLAY_HEADERS, 404, "no such entry in the history"),
    ]
    for entry, changes, headers, status, text in cases:
        r = replay(driver, entry["id"], changes, headers)
        assert (r.status_code, r.json()["error"]) == (status, text), changes
    assert requests.post(f"{driver.inspector}/v1/history/{small['id']}/replay", data="not json",
                         headers=REPLAY_HEADERS, timeout=10).json()["error"] == "the changes are not valid JSON"
    host = requests.post(f"{driver.inspector}/v1/history/{small['id']}/replay", data="{}",
                         headers={**REPLAY_HEADERS, "Host": "rebound.example:" + driver.inspector.rsplit(":", 1)[1]},
                         timeout=10)
    assert host.status_code == 403
    assert len(history(driver)) == 2  # nothing was sent


def read_events(lines, count):
    """The next count events from a server-sent-events answer's lines, as (name, data) pairs."""
    events, name, data = [], None, None
    for line in lines:
        if line.startswith("event: "):
            name = line[len("event: "):]
        elif line.startswith("data: "):
            data = line[len("data: "):]
        elif line == "" and name:
            events.append((name, data))
            name, data = None, None
            if len(events) == count:
                return events
    raise AssertionError(f"stream ended after {events}")


def test_live_events_follow_the_history(backend, driver):
    with requests.get(driver.inspector + "/v1/events", stream=True, timeout=30) as stream:
        assert stream.headers["Content-Type"] == "text/event-stream"
        lines = stream.iter_lines(chunk_size=1, decode_unicode=True)
        assert next(lines) == ": live"  # the stream is open: later requests are on it
        requests.post(driver.front + "/echo", data="one\ntwo", timeout=10)
        requests.delete(driver.inspector + "/v1/history", timeout=10)
        requests.get(driver.front + "/after", timeout=10)
        (n1, d1), (n2, d2), (n3, d3) = read_events(lines, 3)
    assert (n1, n2, n3) == ("entry", "reset", "entry")
    assert json.loads(d1)["request"]["body"] == "one\ntwo" and json.loads(d1)["request"]["path"] == "/echo"
    assert d2 == "{}"
    assert json.loads(d3) == history(driver)[0]


def test_metrics_count_what_passed_the_front(backend, driver):
    from prometheus_client.parser import text_string_to_metric_families

    before = requests.get(driver.inspector + "/v1/metrics", timeout=10).json()
    assert before["requests"]["total"] == 0 and before["requests"]["duration_p50"] is None
    assert before["tunnel"] == {"connected": False, "address": "", "connected_since": None, "reconnects": 0}
    for _ in range(5):
        requests.get(driver.front + "/hello", timeout=10)
    requests.post(driver.front + "/echo", data=b"x" * 1000, timeout=10)
    m = requests.get(driver.inspector + "/v1/metrics", timeout=10)
    assert m.headers["Content-Type"] == "application/json"
    after = m.json()
    entries = history(driver)
    assert after["requests"]["total"] == len(entries) == 6
    assert after["requests"]["in_flight"] == 0
    assert after["bytes_in"] == 1000
    assert after["bytes_out"] == sum(e["response"]["body_size"] for e in entries)
    assert after["requests"]["rate_1m"] == pytest.approx(6 / 60)
    assert after["requests"]["rate_5m"] == pytest.approx(6 / 300)
    slowest = max(e["duration"] for e in entries)
    assert 0 < after["requests"]["duration_p50"] <= after["requests"]["duration_p99"] <= slowest * 1.19 + 1

    text = requests.get(driver.inspector + "/metrics", timeout=10)
    assert text.headers["Content-Type"].startswith("text/plain; version=0.0.4")
    # Read by the Prometheus project's own parser.
    families = {f.name: f for f in text_string_to_metric_families(text.text)}
    assert all(name.startswith("lumo_") for name in families)
    assert families["lumo_http_requests"].type == "counter"  # the parser drops the _total suffix
    samples = {(s.name, tuple(sorted(s.labels.items()))): s.value for f in families.values() for s in f.samples}
    # Reading the figures went to the inspector, not the front: still six.
    assert samples[("lumo_http_requests_total", ())] == 6
    assert samples[("lumo_http_received_bytes_total", ())] == 1000
    assert samples[("lumo_http_request_duration_seconds_count", ())] == 6
    assert samples[("lumo_tunnel_connected", ())] == 0
