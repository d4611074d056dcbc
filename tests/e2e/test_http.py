"""lumo http end to end: visitors reach the front through the development service's public
side, and the front answers from the local web application or a folder."""
import base64
import hashlib
import hmac
import json
import os
import signal
import socket
import subprocess
import sys
import urllib.error
import urllib.request
from pathlib import Path

import pytest

from tunnel_helpers import DevService, LumoProcess, free_port, public_address

BACKEND = Path(__file__).resolve().parents[1] / "unit" / "front" / "backend.py"


@pytest.fixture
def svc():
    with DevService() as service:
        yield service


@pytest.fixture
def backend():
    proc = subprocess.Popen(["/usr/bin/python3", str(BACKEND)], stdout=subprocess.PIPE, text=True)
    port = int(proc.stdout.readline())
    yield port
    proc.kill()
    proc.wait()


@pytest.fixture
def run_http(lumo, svc, tmp_path):
    started = []

    def start(*args, env=None, cwd=None):
        full_env = {"LUMO_ADDR": svc.api, "LUMO_TOKEN": svc.token}
        full_env.update(env or {})
        p = LumoProcess(lumo, ["http", *args, "--no-colors", "--config", str(tmp_path / "lumo.yml")], env=full_env,
                        cwd=cwd)
        started.append(p)
        _, line = p.wait_for(r"Forwarding ")
        host, port = public_address(line)
        return p, f"http://{host}:{port}"

    yield start
    for p in started:
        p.kill()


def get(url, headers=None, data=None, method=None):
    request = urllib.request.Request(url, headers=headers or {}, data=data, method=method)
    try:
        with urllib.request.urlopen(request, timeout=20) as r:
            return r.status, dict(r.headers), r.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


def test_proxies_to_the_local_application(run_http, backend):
    p, url = run_http(str(backend))
    status, _, body = get(url + "/hello?x=1", headers={"X-Custom": "yes"})
    assert status == 200
    echo = json.loads(body)
    headers = {k.lower(): v for k, v in echo["headers"]}
    assert echo["target"] == "/hello?x=1" and headers["x-custom"] == "yes"
    # The edge added the visitor, the front added its own peer.
    assert headers["x-forwarded-for"].count("127.0.0.1") == 2
    assert headers["host"] == url.split("://")[1]
    assert len(headers["x-request-id"]) == 27
    p.wait_for(r'msg="GET /hello')
    assert p.stop(signal.SIGINT) == 0


def test_large_bodies_stream_both_ways(run_http, backend):
    _, url = run_http(str(backend))
    payload = os.urandom(3 << 20)
    status, _, body = get(url + "/upload", data=payload, method="POST")
    assert status == 200 and json.loads(body)["body_sha256"] == hashlib.sha256(payload).hexdigest()
    status, _, body = get(url + "/big?n=%d" % (5 << 20))
    assert status == 200 and len(body) == 5 << 20


def test_local_service_down_gives_502_and_the_tunnel_stays(run_http):
    port = free_port()
    p, url = run_http(str(port))
    status, _, body = get(url + "/x")
    assert status == 502 and str(port).encode() in body
    server = subprocess.Popen(["/usr/bin/python3", str(BACKEND), str(port)], stdout=subprocess.PIPE, text=True)
    try:
        server.stdout.readline()
        assert get(url + "/y")[0] == 200
    finally:
        server.kill()
    assert "retrying" not in p.text()


def test_access_control_through_the_tunnel(run_http, backend):
    _, url = run_http(str(backend), "--basic-auth", "ann:secret", "--key-auth", "k1")
    assert get(url + "/")[0] == 401
    auth = "Basic " + base64.b64encode(b"ann:secret").decode()
    assert get(url + "/", headers={"Authorization": auth})[0] == 401  # the key is still missing
    assert get(url + "/", headers={"Authorization": auth, "X-Token": "k1"})[0] == 200


def test_webhook_rate_limit_and_header_overrides(run_http, backend):
    secret = "s3cr3t"
    _, url = run_http(str(backend), "--verify-webhook", "github", "--verify-webhook-secret", secret,
                      "--request-header", "X-Added:one", "--response-header", "X-Reply:two")
    body = b'{"action":"opened"}'
    signature = "sha256=" + hmac.new(secret.encode(), body, hashlib.sha256).hexdigest()
    status, headers, answer = get(url + "/hook", data=body, method="POST",
                                  headers={"X-Hub-Signature-256": signature, "Content-Type": "application/json"})
    assert status == 200 and headers["X-Reply"] == "two"
    echo = json.loads(answer)
    assert echo["body_sha256"] == hashlib.sha256(body).hexdigest()
    assert ["X-Added", "one"] in echo["headers"]
    refused = get(url + "/hook", data=body, method="POST", headers={"X-Hub-Signature-256": "sha256=00"})
    assert (refused[0], refused[2]) == (401, b"Unauthorized\n")


def test_rate_limit(run_http, backend):
    _, url = run_http(str(backend), "--rate-limit", "3")
    statuses = [get(url + "/r")[0] for _ in range(8)]
    assert 429 in statuses and statuses[0] == 200


def test_websocket_echo_through_the_tunnel(run_http, backend):
    _, url = run_http(str(backend))
    host, port = url.split("://")[1].split(":")
    with socket.create_connection((host, int(port)), timeout=20) as s:
        key = base64.b64encode(os.urandom(16)).decode()
        s.sendall(f"GET /ws HTTP/1.1\r\nHost: {host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n".encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += s.recv(1)
        assert head.startswith(b"HTTP/1.1 101")
        mask = os.urandom(4)
        payload = b"hello through the tunnel"
        s.sendall(bytes([0x81, 0x80 | len(payload)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))
        frame = b""
        while len(frame) < 2 + len(payload):
            frame += s.recv(100)
        assert frame[2:] == payload


def test_file_server_and_inspector(run_http, tmp_path):
    site = tmp_path / "site"
    site.mkdir()
    (site / "index.html").write_text("<h1>home</h1>")
    (site / "a.txt").write_text("alpha")
    p, url = run_http("--file-server", str(site))
    assert f"-> fs://{site}" in p.text()
    assert get(url + "/")[2] == b"<h1>home</h1>"
    assert get(url + "/a.txt")[2] == b"alpha"
    assert get(url + "/../../etc/passwd")[0] == 404
    _, line = p.wait_for(r"Web Interface: http://127\.0\.0\.1:\d+")
    inspector = line.split("Web Interface: ")[1].rstrip('"')
    status = json.loads(get(inspector + "/v1/status")[2])
    assert status == {"connected": True, "address": url}
    history = json.loads(get(inspector + "/v1/history")[2])
    assert any(entry["request"]["path"] == "/a.txt" for entry in history)


@pytest.mark.parametrize("spelled, cwd", [
    ("--file-server=.", "site"),
    ("--file-server=site/.", ""),
    ("--file-server=./site/../site/", ""),
    ("--file-server={root}/./site/../site//", "site"),
])
def test_file_server_announces_the_plain_absolute_path(run_http, svc, tmp_path, spelled, cwd):
    site = tmp_path / "site"
    site.mkdir()
    p, _ = run_http(spelled.format(root=tmp_path), cwd=tmp_path / cwd)
    assert f'-> fs://{site}"' in p.text()
    sent = json.loads(svc.requests(route="connect")[0]["body"])
    assert sent["forwards_to"] == f"fs://{site}"


def test_port_rules(lumo, svc):
    r = lumo.run("http", "--no-colors", env={"LUMO_ADDR": svc.api, "LUMO_TOKEN": svc.token})
    assert r.returncode == 1 and "Usage:" in r.stderr and r.stderr.endswith("\nError: port must be specified\n")
    r = lumo.run("http", "8080", "--cidr-allow", "nonsense", "--no-colors",
                 env={"LUMO_ADDR": svc.api, "LUMO_TOKEN": svc.token})
    assert r.returncode == 1 and 'level=fatal msg="Failed to parse CIDR nonsense' in r.stderr
