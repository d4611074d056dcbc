#!/usr/bin/python3
"""A paramiko SSH server for the client's interoperability tests.

Serves one connection on a free loopback port: password login for user "lumo", "tcpip-forward"
with "forwarded-tcpip" channels, and a raw-payload "server-info" global request whose reply data
is the JSON text without a length prefix. Prints {"port": N} first, then one "event: value" line
per thing the test checks. Switches make it misbehave on purpose.
"""
import argparse
import json
import socket
import sys
import threading
import time

import paramiko
from paramiko.common import cMSG_GLOBAL_REQUEST, cMSG_REQUEST_FAILURE, cMSG_REQUEST_SUCCESS, MSG_GLOBAL_REQUEST
from paramiko.message import Message


def emit(event, value=""):
    sys.stdout.write("{}: {}\n".format(event, value))
    sys.stdout.flush()


class LumoTransport(paramiko.Transport):
    """Answers "server-info" with raw bytes; paramiko's own handler length-prefixes strings."""

    server_info_mode = "reply"
    server_info_reply = b""
    flood = 0
    stuffed = None  # channels filled by stuff@test, in order
    muted = False  # keepalives go unanswered after mute@test

    def _flood(self):
        """Sends requests that want replies from the reading thread, so nothing is read meanwhile:
        a client that answers all of them without limit grows its send queue. Reports how many
        went out once all did, or once sending has stalled for two seconds."""
        progress = {"sent": 0, "done": False}

        def report():
            last, still = -1, 0.0
            while not progress["done"] and still < 2.0:
                time.sleep(0.1)
                still = still + 0.1 if progress["sent"] == last else 0.0
                last = progress["sent"]
            emit("flood-sent", progress["sent"])

        threading.Thread(target=report, daemon=True).start()
        try:
            for _ in range(self.flood):
                msg = Message()
                msg.add_byte(cMSG_GLOBAL_REQUEST)
                msg.add_string("flood@test")
                msg.add_boolean(True)
                self._send_message(msg)
                progress["sent"] += 1
        except Exception:
            pass
        progress["done"] = True

    def _stuff(self, plan):
        """Opens forwarded channels to the client's forward and fills them without reading: for
        each entry of plan["channels"], that many bytes in packets of plan["packet"] bytes. Then
        opens one more, empty channel: once the client has accepted it, it has handled every
        packet before. Runs on a thread of its own (opening waits for the client's answer)."""
        address, port = self.server_object.forward
        for size in plan["channels"]:
            chan = self.open_forwarded_tcpip_channel(("127.0.0.1", 1), (address, port))
            self.stuffed.append(chan)
            packet = b"x" * plan["packet"]
            for _ in range(size // plan["packet"]):
                chan.sendall(packet)
        emit("stuffed", sum(plan["channels"]))
        self.open_forwarded_tcpip_channel(("127.0.0.1", 2), (address, port))

    def _parse_global_request_raw(self, m):
        start = m.packet.tell()
        kind = m.get_text()
        want_reply = m.get_boolean()
        if kind == "flood@test" and self.flood:
            self._flood()
            return
        if kind == "mute@test":
            # From now on keepalives are reported but never answered: a hung server.
            self.muted = True
            emit("global-request", kind)
            return
        if kind == "keepalive@openssh.com" and self.muted:
            emit("global-request", kind)
            return
        if kind == "stuff@test":
            threading.Thread(target=self._stuff, args=(json.loads(m.get_remainder()),), daemon=True).start()
            return
        if kind == "windows@test":
            # Handled in order with the client's packets: every window adjust sent before this
            # request has been counted.
            msg = Message()
            msg.add_byte(cMSG_REQUEST_SUCCESS)
            msg.add_bytes(json.dumps([c.out_window_size for c in self.stuffed]).encode())
            self._send_message(msg)
            return
        if kind != "server-info":
            m.packet.seek(start)
            return paramiko.Transport._parse_global_request(self, m)
        emit("server-info-request", m.get_remainder().hex())
        if not want_reply or self.server_info_mode == "silent":
            return
        msg = Message()
        if self.server_info_mode == "refuse":
            msg.add_byte(cMSG_REQUEST_FAILURE)
        else:
            msg.add_byte(cMSG_REQUEST_SUCCESS)
            msg.add_bytes(self.server_info_reply)
        self._send_message(msg)

    _handler_table = dict(paramiko.Transport._handler_table)
    _handler_table[MSG_GLOBAL_REQUEST] = _parse_global_request_raw


def pump(src_read, dst_write, on_end):
    try:
        while True:
            data = src_read(65536)
            if not data:
                break
            dst_write(data)
    except Exception:
        pass
    on_end()


class Server(paramiko.ServerInterface):
    def __init__(self, args):
        self.args = args
        self.transport = None
        self.forwards = {}

    def get_allowed_auths(self, username):
        return "password"

    def check_auth_password(self, username, password):
        if username == "lumo" and password == self.args.password:
            return paramiko.AUTH_SUCCESSFUL
        return paramiko.AUTH_FAILED

    def check_port_forward_request(self, address, port):
        if self.args.refuse_forward:
            emit("forward-refused", "{}:{}".format(address, port))
            return False
        listener = socket.socket()
        listener.bind(("127.0.0.1", port))
        listener.listen(64)
        bound = listener.getsockname()[1]
        self.forwards[bound] = listener
        self.forward = (address, bound)
        emit("forward", "{}:{}".format(address, bound))
        threading.Thread(target=self.accept_loop, args=(listener, address, bound), daemon=True).start()
        return bound

    def cancel_port_forward_request(self, address, port):
        emit("cancel-forward", "{}:{}".format(address, port))
        listener = self.forwards.pop(port, None)
        if listener:
            listener.close()

    def accept_loop(self, listener, address, bound):
        while True:
            try:
                sock, peer = listener.accept()
            except OSError:
                return
            chan = self.transport.open_forwarded_tcpip_channel(peer, (address, bound))
            if chan is None:
                sock.close()
                continue
            threading.Thread(target=pump, args=(sock.recv, chan.sendall, chan.shutdown_write), daemon=True).start()
            threading.Thread(target=pump, args=(chan.recv, sock.sendall, lambda s=sock: s.shutdown(socket.SHUT_WR)),
                             daemon=True).start()

    def check_global_request(self, kind, msg):
        emit("global-request", kind)
        return False


def after_login(transport, args):
    if args.send_global:
        reply = transport.global_request(args.send_global, wait=True)
        emit("global-reply", "success" if reply is not None else "failure")
    if args.open_unknown_forward:
        try:
            transport.open_forwarded_tcpip_channel(("127.0.0.1", 4444), ("127.0.0.1", 9))
            emit("unknown-forward", "accepted")
        except paramiko.ChannelException as e:
            emit("unknown-forward", "refused {}".format(e.code))
    if args.open_session:
        try:
            transport.open_session()
            emit("session", "accepted")
        except paramiko.ChannelException as e:
            emit("session", "refused {}".format(e.code))


def send_request_with_success():
    """Makes the login's success and a keepalive request leave in one write."""
    from paramiko.auth_handler import AuthHandler

    original = AuthHandler._send_auth_result

    def send_auth_result(self, username, method, result):
        if result != paramiko.AUTH_SUCCESSFUL:
            return original(self, username, method, result)
        packetizer = self.transport.packetizer
        write_all = packetizer.write_all
        held = []
        packetizer.write_all = held.append
        try:
            original(self, username, method, result)
            m = Message()
            m.add_byte(cMSG_GLOBAL_REQUEST)
            m.add_string("keepalive@openssh.com")
            m.add_boolean(False)
            self.transport._send_message(m)
        finally:
            packetizer.write_all = write_all
        write_all(b"".join(held))

    AuthHandler._send_auth_result = send_auth_result


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--password", required=True)
    p.add_argument("--server-info-mode", default="reply", choices=["reply", "refuse", "silent"])
    p.add_argument("--server-info-reply", default='{"host_url":"tcp://example.test:10001"}')
    p.add_argument("--refuse-forward", action="store_true")
    p.add_argument("--send-global", default="")
    p.add_argument("--open-unknown-forward", action="store_true")
    p.add_argument("--open-session", action="store_true")
    p.add_argument("--window", type=int, default=0)
    p.add_argument("--flood", type=int, default=0, help="requests to send when the client asks for flood@test")
    p.add_argument("--request-with-success", action="store_true",
                   help="send a global request in the same write as the login's success, as sshd may")
    args = p.parse_args()
    if args.request_with_success:
        send_request_with_success()

    host_key = paramiko.ECDSAKey.generate()
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print(json.dumps({"port": listener.getsockname()[1]}), flush=True)

    sock, _ = listener.accept()
    if args.flood:
        # Kernel buffers hold a flood too; keep ours small (receive buffers are left alone: tiny
        # ones make loopback TCP drop and back off).
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 65536)
    kwargs = {}
    if args.window:
        kwargs = {"default_window_size": args.window, "default_max_packet_size": 4096}
    transport = LumoTransport(sock, **kwargs)
    transport.server_info_mode = args.server_info_mode
    transport.server_info_reply = args.server_info_reply.encode()
    transport.flood = args.flood
    transport.stuffed = []
    transport.add_server_key(host_key)
    server = Server(args)
    server.transport = transport
    transport.start_server(server=server)
    # Wait for the login, then run the requested misbehaviour.
    while transport.is_active() and not transport.is_authenticated():
        transport.join(0.05)
    if transport.is_authenticated():
        emit("authenticated", transport.get_username())
        after_login(transport, args)
    while transport.is_active():
        transport.join(0.2)
    emit("closed")


if __name__ == "__main__":
    main()
