"""lumo tcp end to end through the development service's tunnel node."""
import concurrent.futures
import contextlib
import hashlib
import os
import re
import shutil
import signal
import socket
import struct
import tempfile
import threading
import time
from pathlib import Path

import pytest

from tunnel_helpers import (DevService, EchoServer, HalfCloseService, LumoProcess, OpenSshNode, exchange, free_port,
                            openssh_tunnel, public_address, read_to_eof)


def closed_by_peer(sock):
    """True once the peer has closed: end of stream or a reset, whatever was read before."""
    try:
        while sock.recv(4096):
            pass
        return True
    except ConnectionResetError:
        return True


@pytest.fixture
def svc():
    with DevService() as service:
        yield service


@pytest.fixture
def echo():
    server = EchoServer()
    yield server
    server.close()


@pytest.fixture
def run_tcp(lumo, svc, tmp_path):
    started = []

    def start(port, *extra, env=None, token=True):
        full_env = {"LUMO_ADDR": svc.api}
        if token:
            full_env["LUMO_TOKEN"] = svc.token
        full_env.update(env or {})
        p = LumoProcess(lumo, ["tcp", str(port), "--no-colors", "--config", str(tmp_path / "lumo.yml"), *extra],
                        env=full_env)
        started.append(p)
        return p

    yield start
    for p in started:
        p.kill()


def test_bytes_both_ways_and_clean_stop(run_tcp, echo, tmp_path):
    p = run_tcp(echo.port)
    _, line = p.wait_for(r"Forwarding \S+ -> 127\.0\.0\.1:%d" % echo.port)
    lines = p.text()
    assert "Welcome to Lumo" in lines and "Account: " in lines
    payload = os.urandom(1 << 20)
    assert hashlib.sha256(exchange(public_address(line), payload)).digest() == hashlib.sha256(payload).digest()
    # The node's key was recorded beside the configuration file.
    known = (tmp_path / "known_hosts").read_text()
    assert known.startswith("[127.0.0.1]:") and " ssh-ed25519 " in known
    assert p.stop(signal.SIGINT) == 0
    assert p.text().endswith('msg=Bye')


def test_many_concurrent_connections(run_tcp, echo):
    p = run_tcp(echo.port)
    _, line = p.wait_for(r"Forwarding ")
    address = public_address(line)

    def one(i):
        payload = (b"%05d" % i) * 2000
        return exchange(address, payload) == payload

    with concurrent.futures.ThreadPoolExecutor(max_workers=200) as pool:
        results = list(pool.map(one, range(200)))
    assert all(results)
    assert p.stop(signal.SIGTERM) == 0


def test_refused_local_service_costs_only_that_connection(run_tcp):
    port = free_port()
    p = run_tcp(port)
    _, line = p.wait_for(r"Forwarding ")
    address = public_address(line)
    with socket.create_connection(address, timeout=10) as s:
        s.sendall(b"hello")
        assert closed_by_peer(s)
    p.wait_for(r'level=info msg="Failed to dial remote connection: dial tcp 127\.0\.0\.1:%d: connect: connection refused"' % port)
    # The next connection finds the service, now started on that port.
    server = socket.create_server(("127.0.0.1", port))
    accepted = []
    threading.Thread(target=lambda: accepted.append(server.accept()[0]) or accepted[0].sendall(b"served"),
                     daemon=True).start()
    with socket.create_connection(address, timeout=10) as s:
        assert s.recv(10) == b"served"
    for conn in accepted:
        conn.close()
    server.close()
    assert p.stop(signal.SIGINT) == 0


def test_local_service_closing_first_ends_the_visitors_stream_after_its_last_bytes(run_tcp, svc):
    server = socket.create_server(("127.0.0.1", 0))
    p = run_tcp(server.getsockname()[1])
    _, line = p.wait_for(r"Forwarding ")
    with socket.create_connection(public_address(line), timeout=10) as visitor:
        conn, _ = server.accept()
        conn.sendall(b"bye")
        conn.close()
        # Every byte the service sent arrives before the end of stream, as on a direct connection.
        assert read_to_eof(visitor) == b"bye"
    # The visitor's own close ends the channel: the node forgets the connection.
    svc.wait_for(lambda: [f["connections"] for s in svc.sessions() for f in s["forwards"]] == [0])
    server.close()
    assert p.stop(signal.SIGINT) == 0


def test_reconnects_with_back_off_and_reports_account_once(run_tcp, echo, svc):
    svc.set_config(newest_version="99.0.0")
    p = run_tcp(echo.port, env={"RETRY_MAX": "0"})
    p.wait_for(r"Forwarding ")
    svc.fault(route="connect", status=503, count=2)
    svc.drop_ssh("close")
    i, _ = p.wait_for(r"level=error msg=\"Failed to accept connection: .*, retrying in 1s\"")
    i, _ = p.wait_for(r"level=error msg=\"Failed to get connection settings: .*, retrying in 2s\"", start=i + 1)
    i, _ = p.wait_for(r"level=error msg=\"Failed to get connection settings: .*, retrying in 4s\"", start=i + 1)
    i, _ = p.wait_for(r"msg=\"Connection established\"", start=i + 1, timeout=20)
    _, line = p.wait_for(r"Forwarding ", start=i - 1)
    assert exchange(public_address(line), b"again") == b"again"
    text = p.text()
    assert text.count("Account: ") == 1 and text.count("Welcome to Lumo") == 1
    assert text.count("> New version available: 0.8.14 -> 99.0.0") == 1
    assert p.stop(signal.SIGTERM) == 0


def test_stop_during_back_off_wait_ends_without_another_attempt(run_tcp, echo, svc):
    svc.fault(route="connect", status=503, count=100)
    p = run_tcp(echo.port, env={"RETRY_MAX": "0"})
    p.wait_for(r"retrying in 1s")
    p.wait_for(r"retrying in 2s", timeout=10)
    attempts = len(svc.requests(route="connect"))
    assert p.stop(signal.SIGINT) == 0
    assert p.text().endswith("msg=Bye")
    assert len(svc.requests(route="connect")) == attempts, "the program tried again after the stop"


@pytest.mark.parametrize("setup, fatal", [
    (lambda svc: svc.set_session_duration(1), 'msg="Session closed"'),
    (lambda svc: svc.set_tunnel_active(False), 'msg="Tunnel not active"'),
])
def test_watchers_end_the_program(run_tcp, echo, svc, setup, fatal):
    if "Session" in fatal:
        setup(svc)
    p = run_tcp(echo.port)
    p.wait_for(r"Forwarding ")
    if "Tunnel" in fatal:
        setup(svc)
    p.wait_for("level=fatal " + fatal, timeout=20)
    assert p.proc.wait(10) == 1


def test_forbidden_status_check_ends_at_the_first_check(run_tcp, echo, svc):
    p = run_tcp(echo.port)
    p.wait_for(r"Forwarding ")
    svc.fault(route="tunnel", status=403, count=10)
    p.wait_for(r'level=fatal msg="Forbidden: ', timeout=15)
    assert p.proc.wait(10) == 1
    assert len(svc.requests(route="tunnel")) == 1


def test_changed_host_key_is_refused(run_tcp, echo, svc, tmp_path):
    p = run_tcp(echo.port)
    p.wait_for(r"Forwarding ")
    recorded = (tmp_path / "known_hosts").read_text()
    svc.replace_host_key("ed25519")
    svc.drop_ssh("close")
    p.wait_for(r"Failed to connect to remote server: .*host key for \[127\.0\.0\.1\]:\d+ differs from the key recorded in "
               + str(tmp_path / "known_hosts"), timeout=20)
    assert (tmp_path / "known_hosts").read_text() == recorded
    assert p.stop(signal.SIGINT) == 0


def test_token_and_port_errors(lumo, svc, tmp_path):
    r = lumo.run("tcp", "--no-colors", env={"LUMO_ADDR": svc.api})
    assert r.returncode == 1 and "Usage:" in r.stderr and r.stderr.endswith("\nError: port must be specified\n")
    r = lumo.run("tcp", "--no-colors", env={"LUMO_ADDR": svc.api, "LUMO_PORT": "6000"})
    assert r.returncode == 1 and 'msg="Lumo token must be specified"' in r.stderr
    r = lumo.run("tcp", "12ab", "--token", "x", "--no-colors")
    assert r.returncode == 1 and 'msg="Failed to parse local address: ' in r.stderr
    r = lumo.run("tcp", "5432", "--token", "wrong", "--no-colors", env={"LUMO_ADDR": svc.api, "RETRY_MAX": "0"})
    assert r.returncode == 1 and "level=fatal" in r.stderr and "AuthorizationRequired" in r.stderr
    assert "wrong" not in r.stderr


def test_secrets_never_reach_the_log(run_tcp, echo, svc):
    p = run_tcp(echo.port, "--log-level", "debug")
    p.wait_for(r"Forwarding ")
    p.stop(signal.SIGINT)
    text = p.text()
    assert "TunnelClient is started" in text  # debug records were written
    assert svc.token not in text


@pytest.mark.peer(OpenSshNode.available(), "needs root and OpenSSH sshd to act as the node")
def test_openssh_sshd_as_the_node(lumo, echo, tmp_path):
    with openssh_tunnel(lumo, echo.port, tmp_path) as (p, address, _):
        # sshd refuses "server-info": connected with an empty public URL.
        p.wait_for(r'msg="Forwarding  -> 127\.0\.0\.1:%d"' % echo.port)
        payload = os.urandom(256 * 1024)
        assert exchange(address, payload) == payload
        assert p.stop(signal.SIGINT) == 0


def test_silently_dead_node_is_noticed_and_replaced(run_tcp, echo, svc):
    p = run_tcp(echo.port)
    p.wait_for(r"Forwarding ")
    svc.drop_ssh("freeze")  # the TCP connection stays up, the node never answers again
    i, _ = p.wait_for(r"level=error msg=\"Failed to accept connection: .*retrying in 1s\"", timeout=90)
    _, line = p.wait_for(r"Forwarding ", start=i)
    assert exchange(public_address(line), b"alive") == b"alive"
    assert p.stop(signal.SIGINT) == 0


@pytest.fixture(params=["devservice", "openssh"])
def tunnel_through(request, lumo, tmp_path):
    """start(port) runs `lumo tcp port` through the parameter's node (the development service's
    own, or OpenSSH sshd) and returns the tunnel's public address."""
    with contextlib.ExitStack() as stack:
        def start(port):
            if request.param == "openssh":
                if not OpenSshNode.available():
                    pytest.skip("needs root and OpenSSH sshd to act as the node")
                return stack.enter_context(openssh_tunnel(lumo, port, tmp_path))[1]
            svc = stack.enter_context(DevService())
            p = LumoProcess(lumo, ["tcp", str(port), "--no-colors", "--config", str(tmp_path / "lumo.yml")],
                            env={"LUMO_ADDR": svc.api, "LUMO_TOKEN": svc.token})
            stack.callback(p.kill)
            _, line = p.wait_for(r"Forwarding ")
            return public_address(line)

        yield start


def test_visitor_half_close_gets_the_answer(tunnel_through):
    """A visitor that sends its request and shuts down its sending side (nc -N) gets the answer
    of a service that reads to end of stream first."""
    service = HalfCloseService("answer-after-eof")
    try:
        address = tunnel_through(service.port)
        request = os.urandom(768 * 1024)
        assert exchange(address, request) == request
        assert service.received.get(timeout=30) == request
    finally:
        service.close()


def test_service_half_close_lets_the_visitor_go_on_sending(tunnel_through):
    """A service that says its piece and shuts down its sending side still gets all that the
    visitor sends after it has seen the end of stream."""
    greeting = os.urandom(300 * 1024)
    service = HalfCloseService("close-first", greeting)
    try:
        address = tunnel_through(service.port)
        upload = os.urandom(1 << 20)
        with socket.create_connection(address, timeout=30) as visitor:
            assert read_to_eof(visitor) == greeting
            visitor.sendall(upload)
            visitor.shutdown(socket.SHUT_WR)
            got = service.received.get(timeout=30)
            assert len(got) == len(upload) and got == upload
            # Both directions are over: the tunnel closes the connection.
            assert read_to_eof(visitor) == b""
    finally:
        service.close()


def forward_tail(port):
    """The request data of "tcpip-forward" and "cancel-tcpip-forward" for 127.0.0.1:port."""
    return (struct.pack(">I", 9) + b"127.0.0.1" + struct.pack(">I", port)).hex()


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_stop_cancels_the_forward_and_says_goodbye_before_closing(run_tcp, echo, svc, sig):
    p = run_tcp(echo.port)
    p.wait_for(r"Forwarding ")
    [session] = svc.sessions()
    [forward] = session["forwards"]
    assert p.stop(sig) == 0
    svc.wait_for(lambda: [e for e in svc.events() if e["event"] == "disconnect"])
    said = [e for e in svc.events() if e["session"] == session["id"] and e["event"] != "channel_open"]
    # What the node saw, in order: the cancel of the forward it holds, then DISCONNECT ("by
    # application"), then the end of the connection.
    assert [(e["event"], e.get("name")) for e in said[-3:]] == [
        ("global_request", "cancel-tcpip-forward"), ("disconnect_message", None), ("disconnect", None)]
    assert said[-3]["data_hex"] == forward_tail(forward["port"]) and said[-3]["reply"] == "success"
    assert said[-2]["reason"] == 11


@pytest.mark.skipif(not OpenSshNode.available(), reason="needs root and OpenSSH sshd to act as the node")
def test_stop_cancels_the_forward_on_openssh_sshd(lumo, echo, tmp_path):
    with openssh_tunnel(lumo, echo.port, tmp_path) as (p, (_, port), node):
        assert p.stop(signal.SIGTERM) == 0
        deadline = time.time() + 10
        while "Received disconnect" not in node.log_text() and time.time() < deadline:
            time.sleep(0.05)
        log = node.log_text()
    cancel = log.find(f"cancel-tcpip-forward addr 127.0.0.1 port {port}")
    goodbye = log.find("Received disconnect from 127.0.0.1")
    assert 0 <= cancel < goodbye, log
    assert re.search(r"Received disconnect from 127\.0\.0\.1 port \d+:11: closed", log), log


@pytest.mark.skipif(os.geteuid() != 0, reason="switching to the user nobody needs root")
@pytest.mark.parametrize("folder, reason", [
    ("read-only", "permission denied"),
    ("none", "could not create any of the following paths: "),
])
def test_tunnel_without_a_writable_configuration_folder(lumo, svc, echo, folder, reason):
    """As nobody, with the configuration folder someone else's (readable, not writable) or with no
    folder that can be made at all: the token comes from the environment, the node's key is
    trusted for the run after one warning that says why, and traffic flows, also after a
    reconnection."""
    base = Path(tempfile.mkdtemp(prefix="lumo-nobody-"))  # outside pytest's owner-only folders
    p = None
    try:
        base.chmod(0o755)
        (base / "xdg" / "lumo").mkdir(parents=True)  # root's: nobody may read but not write
        env = {"LUMO_ADDR": svc.api, "LUMO_TOKEN": svc.token, "HOME": str(base / "home"),
               "XDG_CONFIG_HOME": str(base / ("xdg" if folder == "read-only" else "none/xdg")),
               "XDG_CONFIG_DIRS": str(base / "none" / "etc")}
        if folder == "none":
            (base / "none").mkdir(mode=0o755)
        p = LumoProcess(lumo, ["tcp", str(echo.port), "--no-colors"], env=env,
                        prefix=["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"])
        i, line = p.wait_for(r"Forwarding ")
        assert exchange(public_address(line), b"first" * 1000) == b"first" * 1000
        svc.drop_ssh("close")
        i, line = p.wait_for(r"Forwarding ", start=i + 1, timeout=30)
        p.wait_for(r"msg=\"Connection established\"", start=i)
        assert exchange(public_address(line), b"again" * 1000) == b"again" * 1000
        warnings = [w for w in p.lines if "level=warn" in w]
        assert len(warnings) == 1, p.text()
        assert "Failed to record the tunnel node's host key, trusting it for this run only: " in warnings[0]
        assert reason in warnings[0]
        assert not any((base / "xdg" / "lumo").iterdir())
        assert p.stop(signal.SIGINT) == 0
    finally:
        if p is not None:
            p.kill()
        shutil.rmtree(base)
