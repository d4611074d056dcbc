"""lumo http hands each forwarded connection to its front inside the process rather than
dialling the front's loopback port: what visitors and the local service see stays what a
loopback connection gave them, with hostile visitors, a stalled service and a dropped tunnel."""
import hashlib
import json
import os
import re
import socket
import threading

from tunnel_helpers import public_address
from test_http import backend, get, run_http, svc  # noqa: F401  (fixtures)

HANDED_OVER = r'msg="Serving a forwarded connection in the process, not through ([0-9.]+:\d+)"'


def forwarded_for(body):
    return {k.lower(): v for k, v in json.loads(body)["headers"]}["x-forwarded-for"]


def test_forwarded_connections_bypass_the_loopback_listener(run_http, backend):
    p, url = run_http(str(backend), "--log-level", "debug")
    line = -1
    for i in range(3):
        status, _, body = get(url + f"/via-tunnel/{i}")
        assert status == 200
        # The node's visitor, then the front's peer: loopback, as a dialled connection was.
        assert forwarded_for(body) == "127.0.0.1, 127.0.0.1"
        line, text = p.wait_for(HANDED_OVER, start=line + 1)
    front = re.search(HANDED_OVER, text).group(1)
    assert sum(1 for t in p.lines if re.search(HANDED_OVER, t)) == 3
    # The listener itself still serves whoever connects to it, and is not what the tunnel used.
    status, _, body = get(f"http://{front}/direct")
    assert status == 200 and forwarded_for(body) == "127.0.0.1"
    assert sum(1 for t in p.lines if re.search(HANDED_OVER, t)) == 3
    p.wait_for(r'msg="GET /direct')


def test_visitors_leaving_mid_body_leave_the_tunnel_serving(run_http, backend):
    _, url = run_http(str(backend))
    host, port = public_address("Forwarding " + url)
    for _ in range(3):
        with socket.create_connection((host, port), timeout=20) as s:
            s.sendall(b"POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (16 << 20))
            s.sendall(os.urandom(3 << 20))  # more than one channel window, then gone
    payload = os.urandom(9 << 20)
    status, _, body = get(url + "/upload", data=payload, method="POST")
    assert status == 200 and json.loads(body)["body_sha256"] == hashlib.sha256(payload).hexdigest()
    status, _, body = get(url + "/big?n=%d" % (9 << 20))
    assert status == 200 and body == bytes((i * 7) % 251 for i in range(9 << 20))


def test_a_stalled_answer_holds_nothing_else_up(run_http, backend):
    _, url = run_http(str(backend))
    host, port = public_address("Forwarding " + url)
    with socket.create_connection((host, port), timeout=20) as s:
        s.sendall(b"GET /sse HTTP/1.1\r\nHost: x\r\n\r\n")
        got = b""
        while b"data: one\n\n" not in got:
            got += s.recv(4096)
        # The service sends the rest only when asked, over another visitor's connection.
        assert get(url + "/release")[2] == b"released"
        while b"data: two\n\n" not in got:
            chunk = s.recv(4096)
            assert chunk, got
            got += chunk
    assert got.startswith(b"HTTP/1.1 200 ")


def test_many_concurrent_visitors(run_http, backend):
    _, url = run_http(str(backend))
    failures = []

    def visitor(n):
        try:
            visit(n)
        except Exception as e:  # noqa: BLE001  (a dead thread must not pass for a good one)
            failures.append((n, repr(e)))

    def visit(n):
        for k in range(4):
            payload = os.urandom(1000 * (n + 1) + k)
            status, _, body = get(url + f"/v{n}/{k}", data=payload, method="POST")
            if status != 200 or json.loads(body)["body_sha256"] != hashlib.sha256(payload).hexdigest():
                failures.append((n, k, status))
        status, _, body = get(url + "/big?n=%d" % (300000 + n))
        if status != 200 or len(body) != 300000 + n:
            failures.append((n, "big", status))

    threads = [threading.Thread(target=visitor, args=(n,)) for n in range(24)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert failures == [] and not any(t.is_alive() for t in threads)


def test_a_dropped_tunnel_ends_requests_in_flight_and_the_next_one_serves(run_http, backend, svc):
    p, url = run_http(str(backend))
    host, port = public_address("Forwarding " + url)
    held = socket.create_connection((host, port), timeout=30)
    held.sendall(b"GET /hold HTTP/1.1\r\nHost: x\r\n\r\n")
    assert get(url + "/holding?t=20")[2] == b"holding"
    downloads = []
    reader = threading.Thread(target=lambda: downloads.append(get_or_error(url + "/big?n=%d" % (64 << 20))))
    reader.start()
    svc.drop_ssh("close")
    # The held visitor's connection ends with the node's.
    try:
        assert held.recv(4096) == b""
    except ConnectionResetError:
        pass
    held.close()
    reader.join(60)
    assert not reader.is_alive() and downloads
    start = p.lines.index(next(t for t in p.lines if "Forwarding " in t))
    _, line = p.wait_for(r"Forwarding ", start=start + 1, timeout=30)
    again = "http://%s:%d" % public_address(line)
    status, _, body = get(again + "/after")
    assert status == 200 and json.loads(body)["target"] == "/after"


def get_or_error(url):
    try:
        return get(url)
    except OSError as e:
        return e
