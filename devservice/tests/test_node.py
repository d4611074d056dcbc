import hashlib
import json
import os
import re
import socket
import struct
import subprocess
import threading
import time

import paramiko
import pytest

from devservice.testing import DevServiceError

from clients import NoReply, TunnelSsh, connect, rest

MIB = 1 << 20


def visit(port):
    return socket.create_connection(("127.0.0.1", port), timeout=10)


def test_login_takes_only_user_lumo_with_an_unused_one_time_password(svc):
    reply = connect(svc)
    with TunnelSsh(reply["address"]) as client, pytest.raises(paramiko.AuthenticationException):
        client.transport.auth_password("root", reply["token"])
    with TunnelSsh(reply["address"]) as client:
        for password in ("guess", connect(svc, token="bob-token")["token"] + "x"):
            with pytest.raises(paramiko.AuthenticationException):
                client.transport.auth_password("lumo", password)
        client.transport.auth_password("lumo", reply["token"])
        assert client.transport.is_authenticated()
    with TunnelSsh(reply["address"]) as again, pytest.raises(paramiko.AuthenticationException):
        again.transport.auth_password("lumo", reply["token"])
    accepted = [e["accepted"] for e in svc.events() if e["event"] == "auth"]
    assert accepted == [False, False, False, True, False]


def test_auth_switch_refuses_even_a_good_password(svc):
    svc.auth("refuse", count=1)
    reply = connect(svc)
    with TunnelSsh(reply["address"]) as client:
        with pytest.raises(paramiko.AuthenticationException):
            client.transport.auth_password("lumo", reply["token"])
        client.transport.auth_password("lumo", reply["token"])


@pytest.mark.parametrize("protocol", ["tcp", "http"])
def test_forward_and_server_info_speak_raw_bytes(svc, protocol):
    with TunnelSsh.for_tunnel(svc, protocol=protocol) as client:
        port = client.forward()
        request = b'{"protocol":"%s"}' % protocol.encode()
        answer = client.global_request("server-info", request)
        url = f"{protocol}://127.0.0.1:{port}"
        assert answer == json.dumps({"host_url": url}, separators=(",", ":")).encode()
        seen = [e for e in svc.events() if e.get("name") == "server-info"]
        assert bytes.fromhex(seen[0]["data_hex"]) == request
        tunnel = rest(svc, "GET", f"/v1/internal/cli/tunnels/{client.reply['tunnel_id']}",
                      token="alice-token").json()
        assert tunnel["public_url"] == url
        assert client.global_request("no-such-request@example.test", b"") is None


def test_forward_to_a_chosen_port_replies_without_a_port(svc):
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        wanted = probe.getsockname()[1]
    with TunnelSsh.for_tunnel(svc) as client:
        data = struct.pack(">I", 9) + b"127.0.0.1" + struct.pack(">I", wanted)
        assert client.global_request("tcpip-forward", data) == b""
        visit(wanted).close()
        assert client.global_request("cancel-tcpip-forward", data) == b""
        with pytest.raises(ConnectionRefusedError):
            visit(wanted)
        assert client.global_request("cancel-tcpip-forward", data) is None


def test_server_info_switches(svc):
    with TunnelSsh.for_tunnel(svc) as client:
        client.forward()
        svc.server_info("refuse", count=1)
        assert client.server_info() is None
        assert json.loads(client.server_info())["host_url"].startswith("tcp://")
        svc.server_info("garble", data="not json")
        assert client.server_info() == b"not json"
        assert client.server_info() == b"not json"
        svc.server_info("garble")
        with pytest.raises(ValueError):
            json.loads(client.server_info())
        svc.server_info("silent")
        with pytest.raises(NoReply):
            client.global_request("server-info", b'{"protocol":"tcp"}', timeout=0.5)


def test_forward_switch_refuses_listening(svc):
    svc.forward("refuse", count=1)
    with TunnelSsh.for_tunnel(svc) as client:
        data = struct.pack(">I", 9) + b"127.0.0.1" + struct.pack(">I", 0)
        assert client.global_request("tcpip-forward", data) is None
        assert client.forward() > 0


def test_session_channels_are_refused(svc):
    with TunnelSsh.for_tunnel(svc) as client:
        with pytest.raises(paramiko.ChannelException):
            client.transport.open_session(timeout=5)


def test_relays_a_mebibyte_each_way_with_eof(svc):
    with TunnelSsh.for_tunnel(svc) as client:
        port = client.forward()
        upward, downward = os.urandom(MIB), os.urandom(MIB)
        visitor = visit(port)
        channel = client.accept()
        got = {}

        def drain(name, read):
            chunks = []
            while True:
                data = read(65536)
                if not data:
                    break
                chunks.append(data)
            got[name] = b"".join(chunks)

        readers = [threading.Thread(target=drain, args=("at client", channel.recv)),
                   threading.Thread(target=drain, args=("at visitor", visitor.recv))]
        for reader in readers:
            reader.start()
        sender = threading.Thread(target=lambda: (channel.sendall(downward),
                                                  channel.shutdown_write()))
        sender.start()
        visitor.sendall(upward)
        visitor.shutdown(socket.SHUT_WR)
        for thread in readers + [sender]:
            thread.join(30)
        assert hashlib.sha256(got["at client"]).digest() == hashlib.sha256(upward).digest()
        assert hashlib.sha256(got["at visitor"]).digest() == hashlib.sha256(downward).digest()
        channel.close()
        visitor.close()


def test_client_closing_the_channel_closes_the_visitor(svc):
    with TunnelSsh.for_tunnel(svc) as client:
        port = client.forward()
        visitor = visit(port)
        channel = client.accept()
        visitor.sendall(b"still talking")
        channel.sendall(b"bye")
        channel.close()
        visitor.settimeout(5)
        received = b""
        while True:
            try:
                data = visitor.recv(100)
            except ConnectionResetError:
                break
            if not data:
                break
            received += data
        assert received == b"bye"
        visitor.close()


def test_refused_channel_closes_the_visitor(svc):
    with TunnelSsh.for_tunnel(svc) as client:
        port = client.forward()
        client.transport._tcp_handler = None  # paramiko then refuses forwarded channels
        visitor = visit(port)
        visitor.settimeout(5)
        assert visitor.recv(10) == b""


def test_http_tunnel_adds_the_visitor_address(svc):
    with TunnelSsh.for_tunnel(svc, protocol="http") as client:
        port = client.forward()
        client.server_info("http")
        visitor = visit(port)
        visitor.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 198.51.100.7\r\n\r\n"
                        b"POST /b HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc")
        channel = client.accept()
        expected = (b"GET / HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 198.51.100.7, 127.0.0.1\r\n\r\n"
                    b"POST /b HTTP/1.1\r\nContent-Length: 3\r\nX-Forwarded-For: 127.0.0.1\r\n\r\nabc")
        received = b""
        channel.settimeout(5)
        while len(received) < len(expected):
            received += channel.recv(4096)
        assert received == expected
        visitor.sendall(b"garbage\r\n\r\n")
        visitor.settimeout(5)
        assert visitor.recv(100).startswith(b"HTTP/1.1 400 Bad Request")


def test_tcp_tunnel_passes_bytes_untouched(svc):
    with TunnelSsh.for_tunnel(svc, protocol="tcp") as client:
        port = client.forward()
        request = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"
        visitor = visit(port)
        visitor.sendall(request)
        channel = client.accept()
        channel.settimeout(5)
        received = b""
        while len(received) < len(request):
            received += channel.recv(4096)
        assert received == request


def test_new_host_key_for_new_connections_only(svc):
    first = TunnelSsh.for_tunnel(svc)
    original = svc.host_key()
    assert first.host_key.get_base64() == original["public_key"].split()[1]
    replaced = svc.replace_host_key("ecdsa")
    assert replaced["algorithm"] == "ecdsa-sha2-nistp256"
    with TunnelSsh.for_tunnel(svc) as second:
        assert second.host_key.get_base64() == replaced["public_key"].split()[1]
        assert second.forward() > 0
    assert first.forward() > 0  # the older connection is untouched
    first.close()
    svc.reset()
    with TunnelSsh.for_tunnel(svc) as third:
        assert third.host_key.get_base64() == original["public_key"].split()[1]


def _wait_inactive(transport, seconds=5):
    deadline = time.monotonic() + seconds
    while transport.is_active() and time.monotonic() < deadline:
        time.sleep(0.02)
    return not transport.is_active()


@pytest.mark.parametrize("mode", ["close", "reset"])
def test_drop_ends_connections_and_their_listeners(svc, mode):
    client = TunnelSsh.for_tunnel(svc)
    port = client.forward()
    assert svc.drop_ssh(mode) == 1
    assert _wait_inactive(client.transport)
    svc.wait_for(lambda: not svc.sessions())
    with pytest.raises(ConnectionRefusedError):
        visit(port)


def test_drop_of_one_session_leaves_the_others(svc):
    with TunnelSsh.for_tunnel(svc) as first, TunnelSsh.for_tunnel(svc) as second:
        first.forward()
        kept = second.forward()
        ids = sorted(s["id"] for s in svc.sessions())
        assert svc.drop_ssh("close", session=ids[0]) == 1
        assert _wait_inactive(first.transport)
        assert second.transport.is_active()
        assert [s["id"] for s in svc.sessions()] == [ids[1]]
        visit(kept).close()
    with pytest.raises(DevServiceError, match="session must be the id"):
        svc.drop_ssh("close", session="one")


def test_frozen_connection_stays_open_but_silent(svc):
    with TunnelSsh.for_tunnel(svc) as client:
        client.forward()
        assert svc.drop_ssh("freeze") == 1
        with pytest.raises(NoReply):
            client.global_request("keepalive@openssh.com", b"", timeout=0.5)
        assert client.transport.is_active()
        assert svc.sessions()[0]["frozen"] is True
    svc.wait_for(lambda: not svc.sessions())


def test_openssh_client_forwards_through_the_node(svc, tmp_path):
    """A second, independent client implementation: OpenSSH's ssh -R."""
    backend = socket.create_server(("127.0.0.1", 0))

    def answer_once():
        conn, _ = backend.accept()
        with conn:
            conn.sendall(b"echo:" + conn.recv(100))

    threading.Thread(target=answer_once, daemon=True).start()
    reply = connect(svc)
    askpass = tmp_path / "askpass"
    askpass.write_text(f"#!/bin/sh\necho '{reply['token']}'\n")
    askpass.chmod(0o700)
    host, port = reply["address"].split(":")
    env = dict(os.environ, SSH_ASKPASS=str(askpass), SSH_ASKPASS_REQUIRE="force", DISPLAY="none")
    ssh = subprocess.Popen(
        ["ssh", "-N", "-v", "-F", "/dev/null", "-p", port,
         "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
         "-o", "PubkeyAuthentication=no", "-o", "ExitOnForwardFailure=yes",
         "-o", "ConnectTimeout=10", "-o", "ServerAliveInterval=5",
         "-R", f"0:127.0.0.1:{backend.getsockname()[1]}", f"lumo@{host}"],
        env=env, stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        log = []
        for line in ssh.stderr:
            log.append(line)
            allocated = re.search(r"Allocated port (\d+)", line)
            if allocated:
                break
        assert allocated, "".join(log)
        with visit(int(allocated.group(1))) as visitor:
            visitor.sendall(b"hi")
            assert visitor.recv(100) == b"echo:hi"
    finally:
        ssh.terminate()
        ssh.wait(10)
        ssh.stderr.close()
        backend.close()


def test_journals_the_clients_disconnect_message(svc):
    with TunnelSsh.for_tunnel(svc) as client:
        message = paramiko.Message()
        message.add_byte(paramiko.common.cMSG_DISCONNECT)
        message.add_int(11)
        message.add_string("closed")
        message.add_string("")
        client.transport._send_message(message)
        said = svc.wait_for(lambda: [e for e in svc.events() if e["event"] == "disconnect_message"])
    assert [(e["reason"], e["description"]) for e in said] == [(11, "closed")]
    svc.wait_for(lambda: [e for e in svc.events() if e["event"] == "disconnect"])
