#!/usr/bin/python3
"""Endurance run: `lumo tcp` and `lumo http` through OpenSSH sshd as the tunnel node under mixed
traffic, while the node's sessions are killed and the local services restart.

    tests/soak/soak.py build/lumo

SOAK_MINUTES (default 10) is the length of the run; SOAK_CUT_SECONDS (default 60) the time
between two kills of the node's sessions, with a restart of the local services half way between.
SOAK_HALF_CLOSE=0 leaves out the half-closing visitors and services. Needs root, like the
interop tests (sshd runs as a system user "lumo").

Fails on any corrupted byte, on any failed connection that was neither open at a cut nor
started while the node or the service was gone, and on growth of the client's memory or
descriptors beyond SOAK_RSS_GROWTH_MIB / SOAK_FD_GROWTH. Memory is compared with the client's
after the first reconnect, when every kind of traffic has been through it; descriptors with
those before any traffic, once the traffic has stopped, leaving aside the idle connections the
front keeps to the application for reuse.
"""
import base64
import hashlib
import http.client
import json
import os
import random
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from conftest import Lumo  # noqa: E402
from tunnel_helpers import DevService, LumoProcess, OpenSshNode, exchange, read_to_eof  # noqa: E402

BACKEND = ROOT / "tests" / "unit" / "front" / "backend.py"
WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

IO_SECONDS = 30            # any one socket operation of a visitor or service
RECONNECT_SECONDS = 120    # a cut must heal within this, or the run fails
DRAIN_SECONDS = 30         # after the traffic stops, for the client to close what it held
SERVICE_DOWN_SECONDS = 1   # how long a restarting local service stays away
RETRY_PAUSE_SECONDS = 0.2  # paces a worker whose last connection failed
IDLE_CONNECTIONS = 16      # per tunnel, opened after each cut and checked before the next
BIG_HTTP_BODY = 2 << 20
BIG_HTTP_DOWNLOAD = 512 << 10  # the application makes it byte by byte
BIG_TCP_PAYLOAD = 4 << 20
PATTERN = bytes((i * 7) % 251 for i in range(BIG_HTTP_DOWNLOAD))  # backend.py's /big body


class Failed(Exception):
    """A connection that did not complete: refused, reset, cut short, or an error status."""


class Corrupt(Exception):
    """Bytes arrived that differ from those sent: never excused."""


def now():
    return time.monotonic()


def check_bytes(got, expected, what):
    if got == expected:
        return len(got)
    if expected.startswith(got):
        raise Failed(f"{what}: {len(got)} of {len(expected)} bytes, then the end")
    at = next((i for i, (a, b) in enumerate(zip(got, expected)) if a != b), min(len(got), len(expected)))
    raise Corrupt(f"{what}: {len(got)} bytes for {len(expected)}, first difference at byte {at}")


def recv_exact(sock, n, what):
    chunks, got = [], 0
    while got < n:
        data = sock.recv(min(65536, n - got))
        if not data:
            raise Failed(f"{what}: {got} of {n} bytes, then the end")
        chunks.append(data)
        got += len(data)
    return b"".join(chunks)


class Ledger:
    """What every connection came to, against the cuts of its tunnel."""

    def __init__(self):
        self.lock = threading.Lock()
        self.verified = 0
        self.completed = {}
        self.excused = {}
        self.failures = []   # outside any cut
        self.corrupt = []

    def ok(self, kind, nbytes):
        with self.lock:
            self.verified += nbytes
            self.completed[kind] = self.completed.get(kind, 0) + 1

    def failed(self, tunnel, kind, start, end, reason):
        excused = tunnel.excused(start, end)
        with self.lock:
            if excused:
                self.excused[kind] = self.excused.get(kind, 0) + 1
            else:
                self.failures.append(f"{kind}: {reason} (from {start - T0:.2f}s to {end - T0:.2f}s)")

    def bad(self, kind, reason, at):
        with self.lock:
            self.corrupt.append(f"{kind}: {reason} (at {at - T0:.2f}s)")


class Tunnel:
    """One lumo process, its node and its local service; the port visitors use; the cuts."""

    def __init__(self, name, node, lumo, service):
        self.name = name
        self.node = node
        self.lumo = lumo
        self.service = service
        self.port = None
        self.cuts = []   # [start, end]; end None while the cut lasts
        self.lock = threading.Lock()

    def address(self):
        with self.lock:
            return "127.0.0.1", self.port

    def open_cut(self):
        with self.lock:
            self.cuts.append([now(), None])
            return self.cuts[-1]

    def close_cut(self, cut):
        with self.lock:
            cut[1] = now()

    def excused(self, start, end):
        with self.lock:
            return any(c_start <= end and (c_end is None or start <= c_end) for c_start, c_end in self.cuts)

    def kill_node(self):
        """Starts a node cut; returns what heal_node needs."""
        cut = self.open_cut()
        marks = self.lumo.log.count(), self.node.log.count(), now()
        if self.node.kill_sessions() == 0:
            raise RuntimeError(f"{self.name}: sshd had no session to kill")
        return cut, marks

    def heal_node(self, cut, marks):
        """Waits for the client to forward again; returns the reconnect time."""
        lumo_mark, node_mark, killed = marks
        _, port = self.node.wait_listen_port(node_mark, RECONNECT_SECONDS)
        self.lumo.wait_for(r"Forwarding ", RECONNECT_SECONDS, lumo_mark)
        took = now() - killed
        with self.lock:
            self.port = port
        self.close_cut(cut)
        return took

    def usage(self):
        """RSS in KiB and open descriptors of the client; zeros once it has ended."""
        pid = self.lumo.proc.pid
        try:
            status = Path(f"/proc/{pid}/status").read_text()
            rss_kib = int(next(line for line in status.splitlines() if line.startswith("VmRSS:")).split()[1])
            return rss_kib, len(os.listdir(f"/proc/{pid}/fd"))
        except (OSError, StopIteration):
            return 0, 0

    def sockets(self):
        """The client's TCP sockets as ss(8) shows them, to say what a grown count holds."""
        lines = subprocess.run(["ss", "-tanp"], capture_output=True, text=True).stdout.splitlines()
        return [line.split(" users:")[0] for line in lines if f"pid={self.lumo.proc.pid}," in line]


# --- the local service of the TCP tunnel ---

class MixedService:
    """The TCP tunnel's local service. The first byte of a connection picks what it does:
    E echoes (itself included) until the end of stream; R reads to the end of stream, then answers the SHA-256
    and length of what it read; S takes a 16-byte token, sends that token's greeting, shuts
    down its sending side and reads on to the end of stream, leaving what it read under the
    token."""

    GREETING = 64 << 10

    def __init__(self):
        self.port = 0
        self.tokens = {}   # token -> {"greeting", "digest", "done": Event}
        self.lock = threading.Lock()
        self.conns = set()
        self.sock = None
        self.start()

    def start(self):
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("127.0.0.1", self.port))
        sock.listen(512)
        self.port = sock.getsockname()[1]
        self.sock = sock
        threading.Thread(target=self._accept, args=(sock,), daemon=True).start()

    def stop(self):
        """As a crashing service would: the listener and every connection go at once."""
        try:
            self.sock.shutdown(socket.SHUT_RDWR)  # wakes the accepting thread, which holds the socket
        except OSError:
            pass
        self.sock.close()
        with self.lock:
            conns, self.conns = self.conns, set()
        for conn in conns:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def _accept(self, sock):
        while True:
            try:
                conn, _ = sock.accept()
            except OSError:
                return
            with self.lock:
                self.conns.add(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def register(self, token):
        entry = {"greeting": os.urandom(self.GREETING), "received": None, "done": threading.Event()}
        with self.lock:
            self.tokens[token] = entry
        return entry

    def _serve(self, conn):
        # No time-out: idle connections are part of the traffic, and stop() ends every one.
        try:
            mode = conn.recv(1)
            if mode == b"E":
                conn.sendall(mode)
                while data := conn.recv(65536):
                    conn.sendall(data)
            elif mode == b"R":
                data = read_to_eof(conn)
                conn.sendall(hashlib.sha256(data).digest() + len(data).to_bytes(8, "big"))
            elif mode == b"S":
                token = recv_exact(conn, 16, "token")
                with self.lock:
                    entry = self.tokens.pop(token)
                conn.sendall(entry["greeting"])
                conn.shutdown(socket.SHUT_WR)
                try:
                    entry["received"] = read_to_eof(conn)
                finally:
                    entry["done"].set()
        except (OSError, Failed, KeyError):
            pass
        finally:
            with self.lock:
                self.conns.discard(conn)
            conn.close()


# --- the local service of the HTTP tunnel ---

class Backend:
    """tests/unit/front/backend.py as the HTTP tunnel's local application, on one port across
    restarts."""

    def __init__(self):
        self.port = 0
        self.proc = None
        self.start()

    def start(self):
        # Its complaints about visitors that went away at a cut are expected.
        self.proc = subprocess.Popen(["/usr/bin/python3", str(BACKEND), str(self.port)],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.port = int(self.proc.stdout.readline())

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


# --- visitors: each returns the number of bytes it verified ---

def tcp_bulk(tunnel):
    payload = b"E" + os.urandom(random.randint(1 << 20, BIG_TCP_PAYLOAD))
    return check_bytes(exchange(tunnel.address(), payload, IO_SECONDS), payload, "bulk echo")


def tcp_short(tunnel):
    payload = b"E" + os.urandom(64)
    return check_bytes(exchange(tunnel.address(), payload, IO_SECONDS), payload, "short echo")


def tcp_half_close_visitor(tunnel):
    """The visitor shuts down its sending side after its request and still gets the answer."""
    payload = os.urandom(random.randint(1, 256 << 10))
    with socket.create_connection(tunnel.address(), timeout=IO_SECONDS) as s:
        s.sendall(b"R" + payload)
        s.shutdown(socket.SHUT_WR)
        answer = read_to_eof(s)
    expected = hashlib.sha256(payload).digest() + len(payload).to_bytes(8, "big")
    return check_bytes(answer, expected, "answer after the visitor's half-close") + len(payload)


def tcp_half_close_service(tunnel):
    """The service shuts down its sending side first; the visitor goes on sending."""
    token = os.urandom(16)
    entry = tunnel.service.register(token)
    payload = os.urandom(random.randint(1, 256 << 10))
    with socket.create_connection(tunnel.address(), timeout=IO_SECONDS) as s:
        s.sendall(b"S" + token)
        verified = check_bytes(read_to_eof(s), entry["greeting"], "greeting before the service's half-close")
        s.sendall(payload)
        s.shutdown(socket.SHUT_WR)
        if not entry["done"].wait(IO_SECONDS):
            raise Failed("the service never saw the end of the visitor's data")
    if entry["received"] is None:
        raise Failed("the service's connection broke after its half-close")
    return verified + check_bytes(entry["received"], payload, "data after the service's half-close")


def http_request(tunnel, method, target, body=None, headers=None):
    conn = http.client.HTTPConnection(*tunnel.address(), timeout=IO_SECONDS)
    try:
        conn.request(method, target, body=body, headers={"Connection": "close", **(headers or {})})
        r = conn.getresponse()
        data = r.read()
        if r.status != 200:
            raise Failed(f"{method} {target}: status {r.status}")
        return data
    finally:
        conn.close()


def echo_of(data, method, target):
    try:
        echo = json.loads(data)
    except ValueError:
        raise Corrupt(f"{method} {target}: the answer is not the application's JSON: {data[:80]!r}")
    if echo["method"] != method or echo["target"] != target:
        raise Corrupt(f"{method} {target}: answered for {echo['method']} {echo['target']}")
    return echo


def http_upload(tunnel):
    body = os.urandom(random.randint(1, BIG_HTTP_BODY))
    target = f"/upload/{random.getrandbits(32)}"
    echo = echo_of(http_request(tunnel, "POST", target, body), "POST", target)
    if echo["body_len"] != len(body) or echo["body_sha256"] != hashlib.sha256(body).hexdigest():
        raise Corrupt(f"POST {target}: the application got {echo['body_len']} other bytes for {len(body)}")
    return len(body)


def http_download(tunnel):
    n = random.randint(1, BIG_HTTP_DOWNLOAD)
    chunked = random.random() < 0.5
    data = http_request(tunnel, "GET", f"/big?n={n}", headers={"X-Chunked": "1"} if chunked else None)
    return check_bytes(data, PATTERN[:n], f"GET /big?n={n}" + (" chunked" if chunked else ""))


def http_short(tunnel):
    target = f"/short/{random.getrandbits(32)}"
    echo_of(http_request(tunnel, "GET", target), "GET", target)
    return 0


def http_keep_alive(tunnel):
    """Twenty requests on one connection."""
    conn = http.client.HTTPConnection(*tunnel.address(), timeout=IO_SECONDS)
    try:
        for _ in range(20):
            target = f"/keep/{random.getrandbits(32)}"
            conn.request("GET", target)
            r = conn.getresponse()
            data = r.read()
            if r.status != 200:
                raise Failed(f"GET {target}: status {r.status}")
            echo_of(data, "GET", target)
    finally:
        conn.close()
    return 0


def http_half_close(tunnel):
    """An HTTP visitor that shuts down its sending side after its request."""
    target = f"/half/{random.getrandbits(32)}"
    with socket.create_connection(tunnel.address(), timeout=IO_SECONDS) as s:
        s.sendall(f"GET {target} HTTP/1.1\r\nHost: soak\r\nConnection: close\r\n\r\n".encode())
        s.shutdown(socket.SHUT_WR)
        answer = read_to_eof(s)
    head, sep, body = answer.partition(b"\r\n\r\n")
    if not sep or not head.startswith(b"HTTP/1.1 200"):
        raise Failed(f"GET {target} after a half-close: {head[:40]!r}")
    echo_of(body, "GET", target)
    return 0


class WebSocket:
    """A WebSocket client of backend.py's /ws echo."""

    def __init__(self, address):
        self.sock = socket.create_connection(address, timeout=IO_SECONDS)
        try:
            key = base64.b64encode(os.urandom(16)).decode()
            self.sock.sendall(f"GET /ws HTTP/1.1\r\nHost: soak\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n".encode())
            head = b""
            while b"\r\n\r\n" not in head:
                data = self.sock.recv(1)
                if not data:
                    raise Failed(f"WebSocket handshake: the end after {head[:40]!r}")
                head += data
            if not head.startswith(b"HTTP/1.1 101"):
                raise Failed(f"WebSocket handshake: {head[:40]!r}")
            accept = base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()
            fields = dict(line.split(":", 1) for line in head.decode("latin-1").split("\r\n")[1:] if ":" in line)
            got = {k.strip().lower(): v.strip() for k, v in fields.items()}.get("sec-websocket-accept")
            if got != accept:
                raise Corrupt(f"WebSocket handshake: accept {got!r} for {accept!r}")
        except BaseException:
            self.sock.close()
            raise

    def echo(self, payload):
        mask = os.urandom(4)
        n = len(payload)
        length = bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + n.to_bytes(2, "big")
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(bytes([0x82]) + length + mask + masked)
        head = recv_exact(self.sock, 2, "WebSocket frame")
        size = head[1] & 0x7F
        if size == 126:
            size = int.from_bytes(recv_exact(self.sock, 2, "WebSocket frame"), "big")
        got = recv_exact(self.sock, size, "WebSocket frame") if size else b""
        if head[0] != 0x82:
            raise Corrupt(f"WebSocket frame: first byte {head[0]:#x} for 0x82")
        return check_bytes(got, payload, "WebSocket echo")

    def close(self):
        self.sock.close()


def http_websocket(tunnel):
    ws = WebSocket(tunnel.address())
    try:
        return sum(ws.echo(os.urandom(random.randint(1, 1024))) for _ in range(10))
    finally:
        ws.close()


class IdleEcho:
    def __init__(self, address):
        self.sock = socket.create_connection(address, timeout=IO_SECONDS)
        try:
            self.echo(b"E")
        except BaseException:
            self.sock.close()
            raise

    def echo(self, payload):
        self.sock.sendall(payload)
        return check_bytes(recv_exact(self.sock, len(payload), "idle echo"), payload, "idle echo")

    def close(self):
        self.sock.close()


# --- the run ---

def visit(ledger, tunnel, kind, visitor):
    """One connection, entered in the ledger."""
    start = now()
    try:
        ledger.ok(kind, visitor(tunnel))
        return True
    except Corrupt as e:
        ledger.bad(kind, str(e), now())
    except (OSError, Failed, http.client.HTTPException) as e:
        ledger.failed(tunnel, kind, start, now(), f"{type(e).__name__}: {e}")
    return False


def worker(ledger, tunnel, kind, visitor, stop):
    while not stop.is_set():
        if not visit(ledger, tunnel, kind, visitor):
            stop.wait(RETRY_PAUSE_SECONDS)


class IdleSet:
    """Connections opened after a cut that carry nothing until just before the next one."""

    def __init__(self, ledger, tunnel, kind, make):
        self.ledger, self.tunnel, self.kind, self.make = ledger, tunnel, kind, make
        self.conns = []

    def open(self):
        for _ in range(IDLE_CONNECTIONS):
            start = now()
            try:
                self.conns.append((start, self.make(self.tunnel.address())))
            except Corrupt as e:
                self.ledger.bad(self.kind, str(e), now())
            except (OSError, Failed) as e:
                self.ledger.failed(self.tunnel, self.kind, start, now(), f"opening: {type(e).__name__}: {e}")

    def check_and_close(self):
        for start, conn in self.conns:
            try:
                self.ledger.ok(self.kind, conn.echo(os.urandom(random.randint(1, 1024))))
            except Corrupt as e:
                self.ledger.bad(self.kind, str(e), now())
            except (OSError, Failed) as e:
                self.ledger.failed(self.tunnel, self.kind, start, now(), f"{type(e).__name__}: {e}")
            finally:
                conn.close()
        self.conns = []


def start_tunnel(name, command, service, workdir, password, *extra):
    folder = workdir / name
    folder.mkdir()
    node = OpenSshNode(folder, password).start()
    svc = DevService("--node-address", f"127.0.0.1:{node.port}", "--node-password", password).start()
    home = folder / "home"
    home.mkdir()
    lumo = Lumo(home)
    lumo.bin = LUMO_BIN
    proc = LumoProcess(lumo, [command, str(service.port), "--no-colors", "--config", str(folder / "lumo.yml"), *extra],
                       env={"LUMO_ADDR": svc.api, "LUMO_TOKEN": svc.token, **SANITIZER_ENV})
    tunnel = Tunnel(name, node, proc, service)
    tunnel.svc = svc
    proc.wait_for(r"Forwarding ", RECONNECT_SECONDS)
    _, tunnel.port = node.wait_listen_port(0, RECONNECT_SECONDS)
    return tunnel


def settle(tunnels, baseline_fds, stop_at):
    """Waits, within a bound, for each client to close what the finished traffic left open."""
    for t, fds in zip(tunnels, baseline_fds):
        while now() < stop_at and t.usage()[1] > fds:
            threading.Event().wait(0.2)


def main():
    minutes = float(os.environ.get("SOAK_MINUTES", "10"))
    cut_every = float(os.environ.get("SOAK_CUT_SECONDS", "60"))
    half_close = os.environ.get("SOAK_HALF_CLOSE", "1") != "0"
    rss_bound_mib = float(os.environ.get("SOAK_RSS_GROWTH_MIB", "32"))
    fd_bound = int(os.environ.get("SOAK_FD_GROWTH", "4"))
    if not OpenSshNode.available():
        sys.exit("soak: needs root and /usr/sbin/sshd")

    ledger = Ledger()
    stop = threading.Event()
    workdir = Path(tempfile.mkdtemp(prefix="lumo-soak-"))
    password = "node-" + os.urandom(8).hex()
    mixed, backend = MixedService(), Backend()
    tunnels = []
    try:
        tcp = start_tunnel("tcp", "tcp", mixed, workdir, password)
        tunnels.append(tcp)
        # The inspector's history grows by design up to its cap, which would hide a leak.
        web = start_tunnel("http", "http", backend, workdir, password, "--inspect=false")
        tunnels.append(web)
        start_usage = [t.usage() for t in tunnels]

        plan = [(tcp, "tcp bulk", tcp_bulk, 2), (tcp, "tcp short", tcp_short, 3),
                (web, "http upload", http_upload, 1), (web, "http download", http_download, 1),
                (web, "http short", http_short, 3), (web, "http keep-alive", http_keep_alive, 1),
                (web, "websocket", http_websocket, 1)]
        if half_close:
            plan += [(tcp, "tcp half-close by visitor", tcp_half_close_visitor, 1),
                     (tcp, "tcp half-close by service", tcp_half_close_service, 1),
                     (web, "http half-close by visitor", http_half_close, 1)]
        threads = [threading.Thread(target=worker, args=(ledger, t, kind, fn, stop), daemon=True)
                   for t, kind, fn, n in plan for _ in range(n)]
        idle = [IdleSet(ledger, tcp, "tcp idle", IdleEcho), IdleSet(ledger, web, "websocket idle", WebSocket)]
        for s in idle:
            s.open()
        for th in threads:
            th.start()

        end = now() + minutes * 60
        reconnects, warm_rss = [], None
        next_cut = now() + cut_every / 2
        node_turn, broken = False, None
        while not stop.wait(max(0.0, min(next_cut, end) - now())):
            if now() >= end:
                break
            if any(t.lumo.proc.poll() is not None for t in tunnels):
                broken = "a client ended during the run"
                break
            for s in idle:
                s.check_and_close()
            if node_turn:
                started = [(t, t.kill_node()) for t in tunnels]
                try:
                    for t, (cut, marks) in started:
                        reconnects.append(t.heal_node(cut, marks))
                except AssertionError as e:
                    broken = f"{t.name}: no reconnect within {RECONNECT_SECONDS}s: " + str(e)[-3000:]
                    break
                if warm_rss is None:
                    warm_rss = [t.usage()[0] for t in tunnels]
            else:
                cuts = [t.open_cut() for t in tunnels]
                for t in tunnels:
                    t.service.stop()
                stop.wait(SERVICE_DOWN_SECONDS)
                for t, cut in zip(tunnels, cuts):
                    t.service.start()
                    t.close_cut(cut)
            for s in idle:
                s.open()
            node_turn = not node_turn
            next_cut += cut_every / 2

        for s in idle:
            s.check_and_close()
        stop.set()
        for th in threads:
            th.join(IO_SECONDS * 3)
        stuck = sum(th.is_alive() for th in threads)
        settle(tunnels, [fds for _, fds in start_usage], now() + DRAIN_SECONDS)
        end_usage = [t.usage() for t in tunnels]
        end_sockets = [t.sockets() for t in tunnels]
        codes = [t.lumo.stop(signal.SIGINT) for t in tunnels]
    finally:
        stop.set()
        for t in tunnels:
            t.lumo.kill()
            t.svc.close()
            t.node.stop()
        mixed.stop()
        backend.stop()

    problems = [broken] if broken else []
    problems += [f"corrupted: {c}" for c in ledger.corrupt[:20]]
    by_kind = {}
    for failure in ledger.failures:
        by_kind.setdefault(failure.split(":", 1)[0], []).append(failure)
    for kind, failures in sorted(by_kind.items()):
        problems.append(f"{kind}: {len(failures)} failed outside a cut, the first: " + "; ".join(failures[:2]))
    if stuck:
        problems.append(f"{stuck} visitors still running {IO_SECONDS * 3}s after the stop")
    print(f"soak: {minutes:g} min, node sessions killed every {cut_every:g}s, local services restarted between;"
          f" half-closes {'on' if half_close else 'off'}")
    print(f"bytes verified: {ledger.verified:,}")
    for kind in sorted(set(ledger.completed) | set(ledger.excused)):
        print(f"  {kind:28} completed {ledger.completed.get(kind, 0):7,}   failed at a cut {ledger.excused.get(kind, 0):5,}")
    print(f"connections completed: {sum(ledger.completed.values()):,}; failed at a cut: {sum(ledger.excused.values()):,};"
          f" failed outside a cut: {len(ledger.failures):,}; corrupted: {len(ledger.corrupt):,}")
    if reconnects:
        print(f"reconnect after a node kill ({len(reconnects)}): median {statistics.median(reconnects):.2f}s,"
              f" worst {max(reconnects):.2f}s")
    for t, (rss0, fd0), warm, (rss1, fd1), code, sockets in zip(tunnels, start_usage, warm_rss or [None] * 2, end_usage,
                                                                codes, end_sockets):
        warm_text = f" (after the first reconnect {warm / 1024:.1f} MiB)" if warm else ""
        print(f"lumo {t.name}: RSS {rss0 / 1024:.1f} MiB at start{warm_text}, {rss1 / 1024:.1f} MiB at end;"
              f" descriptors {fd0} at start, {fd1} at end; exit status {code}")
        base = warm or rss0
        if (rss1 - base) / 1024 > rss_bound_mib:
            problems.append(f"lumo {t.name}: RSS grew by {(rss1 - base) / 1024:.1f} MiB (bound {rss_bound_mib:g})")
        # The front keeps idle connections to the application for reuse, up to a cap of its own.
        pooled = sum(1 for line in sockets if line.startswith("ESTAB") and line.split()[-1] == f"127.0.0.1:{t.service.port}") \
            if t.name == "http" else 0
        if pooled:
            print(f"  {pooled} of the descriptors at the end: idle connections to the application kept for reuse")
        if fd1 - pooled - fd0 > fd_bound:
            problems.append(f"lumo {t.name}: descriptors grew by {fd1 - pooled - fd0} (bound {fd_bound}); its sockets:\n    "
                            + "\n    ".join(sockets))
        if code != 0:
            problems.append(f"lumo {t.name}: exit status {code}")
        text = t.lumo.text()
        for marker in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"):
            if marker in text:
                problems.append(f"lumo {t.name}: sanitizer report:\n" + text[text.index(marker) - 200:][:4000])
    if problems:
        print("FAILED:\n  " + "\n  ".join(problems))
        return 1
    print("soak: passed")
    return 0


T0 = now()
LUMO_BIN = str(Path(sys.argv[1]).resolve()) if len(sys.argv) > 1 else str(ROOT / "build" / "lumo")
# AddressSanitizer holds up to 256 MiB of freed memory back by default, which would read as
# growth; a smaller quarantine still catches a use after free of recent memory.
SANITIZER_ENV = {"ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=16"]))}

if __name__ == "__main__":
    sys.exit(main())
