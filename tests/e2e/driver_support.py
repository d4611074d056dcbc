"""Shared pieces of the inspector's end-to-end tests: a local backend with the answers the
tests need, and the front + history + inspector test driver around it."""
import http.server
import json
import os
import pathlib
import socket
import subprocess
import threading
import urllib.parse

import pytest

LUMO_BIN = pathlib.Path(os.environ.get("LUMO_BIN", "build/lumo")).resolve()
DRIVER = LUMO_BIN.parent / "tests" / "front_driver"
SANITIZED = os.environ.get("LUMO_SANITIZED", "0") in ("1", "ON", "TRUE", "true")
ARTIFACTS = LUMO_BIN.parent / "test-artifacts" / "inspector"
CHUNK = 64 * 1024


class Backend(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), BackendHandler)
        self.seen = []  # (path, headers by lower-case name) of every request
        self.bodies = []  # (method, path, body bytes) of every request that sent a body
        self.page = b""  # what /page answers, as text/html: a page of another origin
        self.events_released = threading.Event()  # /events holds its later events until this is set
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def address(self):
        return f"127.0.0.1:{self.server_address[1]}"


@pytest.fixture(scope="module")
def backend():
    """The local service of a module's tests, shut down after them."""
    b = Backend()
    yield b
    b.shutdown()


class BackendHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if status not in (204, 304):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if status not in (204, 304):
            self.wfile.write(body)

    def stream(self, size, content_type):
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(size))
        self.end_headers()
        block = b"x" * CHUNK
        left = size
        while left > 0:
            n = min(left, CHUNK)
            self.wfile.write(block[:n])
            left -= n

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        self.server.seen.append((url.path, {k.lower(): v for k, v in self.headers.items()}))
        sent = self.__dict__.pop("request_body", b"")
        if url.path == "/big":
            self.stream(int(query["n"]), "text/plain")
        elif url.path == "/download":
            self.stream(int(query["n"]), "application/octet-stream")
        elif url.path == "/events":
            # A stream without a length ends when the connection does. The first event waits
            # for nothing; the others wait until the client, having seen the first, releases them.
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            for i in range(3):
                self.wfile.write(f"data: {i}\n\n".encode())
                self.wfile.flush()
                if i == 0:
                    self.server.events_released.wait(timeout=60)
        elif url.path == "/ws":
            self.send_response(101)
            self.send_header("Upgrade", "websocket")
            self.send_header("Connection", "Upgrade")
            self.end_headers()
            self.wfile.flush()
            self.close_connection = True
            while True:
                data = self.connection.recv(4096)
                if not data:
                    break
                self.connection.sendall(data)
        elif url.path == "/echo":
            self.answer(200, sent, [("Content-Type", self.headers.get("Content-Type", "text/plain"))])
        elif url.path == "/page":
            self.answer(200, self.server.page, [("Content-Type", "text/html; charset=utf-8")])
        elif url.path == "/notmodified":
            self.answer(304)
        elif url.path == "/crash":
            self.answer(500, b"boom")
        elif url.path == "/hangup":
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
        else:
            headers = [("Content-Type", "text/plain; charset=utf-8"), ("X-Multi", "one"), ("X-Multi", "two")]
            self.answer(200, f"hello <{url.path}> & bye".encode(), headers)

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        self.request_body = self.rfile.read(n) if n else b""
        if n:
            self.server.bodies.append((self.command, urllib.parse.urlsplit(self.path).path, self.request_body))
        self.do_GET()

    do_PUT = do_PATCH = do_POST


class Driver:
    """The test driver; it runs until its standard input closes."""

    def __init__(self, *args, env=None, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=None):
        self.proc = subprocess.Popen([str(DRIVER.resolve()), *args], stdin=subprocess.PIPE, stdout=stdout,
                                     stderr=stderr, env={**os.environ, **(env or {})}, cwd=cwd)
        self.info = None

    def read_info(self, line):
        self.info = json.loads(line)
        return self

    @property
    def front(self):
        return "http://" + self.info["front"]

    @property
    def inspector(self):
        return f"http://127.0.0.1:{self.info['inspector']}"

    def peak_rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        raise AssertionError("no VmHWM")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        out = self.proc.stderr.read().decode() if self.proc.stderr else ""
        # A sanitizer report ends the driver with a failure status.
        assert self.proc.returncode == 0, f"driver ended with {self.proc.returncode}:\n{out[-4000:]}"
        return out


def start_driver(*args, env=None, cwd=None):
    if not DRIVER.exists():
        pytest.fail(f"test driver missing: {DRIVER}")
    d = Driver(*args, env=env, cwd=cwd)
    line = d.proc.stdout.readline().decode()
    if not line:
        raise AssertionError("driver ended: " + d.stop())
    return d.read_info(line)


def inspector_port_base():
    """A first port for the inspector's search, away from 4040 so that tests running beside
    a real lumo never meet it."""
    return 34040 + (os.getpid() % 500) * 4
