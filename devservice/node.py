"""The tunnel node: an SSH server that clients log in to with a one-time password.

It accepts only the user "lumo" with a password that a connect call handed
out, honours "tcpip-forward" with a public loopback listener, and answers the
"server-info" global request. paramiko answers global requests through
Message.add, which length-prefixes strings, while "server-info" carries raw
JSON both ways; so NodeTransport takes global requests over entirely and
writes every reply itself.
"""

import itertools
import json
import logging
import socket
import struct
import threading

import paramiko
from paramiko.common import (MSG_GLOBAL_REQUEST, cMSG_REQUEST_FAILURE,
                             cMSG_REQUEST_SUCCESS)

from .public import LISTEN_BACKLOG, PublicListener, serve_connections

log = logging.getLogger("devservice.node")

USER = "lumo"
MAX_FORWARDS_PER_SESSION = 16
NO_REPLY = object()
GARBLED_SERVER_INFO = b"\x00garbled{server-info"


class FreezableSocket:
    """A socket that can go silent: reads and writes are swallowed, TCP stays up.

    That is a connection that died without a reset, as a client sees it.
    """

    def __init__(self, sock):
        self._sock = sock
        self.frozen = False

    def recv(self, size):
        data = self._sock.recv(size)
        if self.frozen and data:
            raise socket.timeout()
        return data

    def send(self, data):
        if self.frozen:
            return len(data)
        return self._sock.send(data)

    def __getattr__(self, name):
        return getattr(self._sock, name)


def _read_string(data, offset):
    if len(data) < offset + 4:
        raise ValueError("truncated")
    (size,) = struct.unpack_from(">I", data, offset)
    end = offset + 4 + size
    if len(data) < end:
        raise ValueError("truncated")
    return data[offset + 4:end], end


def parse_forward_request(data):
    """(address, port) of a "tcpip-forward" or "cancel-tcpip-forward" body."""
    address, offset = _read_string(data, 0)
    if len(data) != offset + 4:
        raise ValueError("bad length")
    (port,) = struct.unpack_from(">I", data, offset)
    return address.decode("utf-8"), port


class NodeTransport(paramiko.Transport):
    def _handle_global_request(self, m):
        kind = m.get_text()
        want_reply = m.get_boolean()
        data = m.get_remainder()
        reply = self.server_object.global_request(kind, want_reply, data)
        if not want_reply or reply is NO_REPLY:
            return
        message = paramiko.Message()
        if reply is None:
            message.add_byte(cMSG_REQUEST_FAILURE)
        else:
            message.add_byte(cMSG_REQUEST_SUCCESS)
            message.add_bytes(reply)
        self._send_message(message)

    def _parse_disconnect(self, m):
        """Journals the client's DISCONNECT: a clean stop says goodbye before it closes."""
        code = m.get_int()
        description = m.get_text()
        self.server_object.event("disconnect_message", reason=code, description=description)

    # The reader looks handlers up in this table, so overriding a method is not enough.
    _handler_table = dict(paramiko.Transport._handler_table)
    _handler_table[MSG_GLOBAL_REQUEST] = _handle_global_request


class Session(paramiko.ServerInterface):
    """One client SSH connection and the forwards it asked for."""

    def __init__(self, node, session_id, sock, peer):
        self.node, self.id, self.sock, self.peer = node, session_id, sock, peer
        self.transport = None
        self.tunnel = None
        self.protocol = ""
        self.listeners = {}
        self.lock = threading.Lock()

    def event(self, what, **fields):
        self.node.events.append({"session": self.id, "event": what, **fields})

    # --- authentication ---

    def get_allowed_auths(self, username):
        return "password"

    def check_auth_none(self, username):
        return paramiko.AUTH_FAILED

    def check_auth_password(self, username, password):
        mode, _ = self.node.switches["auth"].take()
        tunnel = None
        if mode == "ok" and username == USER:
            tunnel = self.node.store.redeem_password(password)
        self.event("auth", user=username, method="password", accepted=tunnel is not None)
        if tunnel is None:
            return paramiko.AUTH_FAILED
        self.tunnel, self.protocol = tunnel, tunnel["protocol"]
        return paramiko.AUTH_SUCCESSFUL

    def check_channel_request(self, kind, chanid):
        self.event("channel_refused", kind=kind)
        return paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED

    # --- global requests: each returns reply bytes, None (failure) or NO_REPLY ---

    def global_request(self, kind, want_reply, data):
        handler = {"tcpip-forward": self._tcpip_forward,
                   "cancel-tcpip-forward": self._cancel_forward,
                   "server-info": self._server_info}.get(kind)
        try:
            reply = handler(data) if handler else None
        except Exception:  # a bug here must not take the whole connection down
            log.exception("global request %r failed", kind)
            reply = None
        self.event("global_request", name=kind, want_reply=want_reply,
                   data=data.decode("utf-8", "replace"), data_hex=data.hex(),
                   reply=("none" if reply is NO_REPLY or not want_reply else
                          "failure" if reply is None else "success"),
                   reply_hex=reply.hex() if isinstance(reply, bytes) else None)
        return reply

    def _tcpip_forward(self, data):
        try:
            address, port = parse_forward_request(data)
        except (ValueError, UnicodeDecodeError):
            return None
        mode, _ = self.node.switches["forward"].take()
        with self.lock:
            if mode != "ok" or len(self.listeners) >= MAX_FORWARDS_PER_SESSION:
                return None
            try:
                listener = PublicListener(self, address, port, self.node.host)
            except OSError as e:
                log.debug("cannot listen on %s:%s: %s", self.node.host, port, e)
                return None
            self.listeners[(address, listener.port)] = listener
        listener.start()
        self._publish_url()
        # Only a request for port 0 learns the port (RFC 4254, section 7.1).
        return struct.pack(">I", listener.port) if port == 0 else b""

    def _cancel_forward(self, data):
        try:
            key = parse_forward_request(data)
        except (ValueError, UnicodeDecodeError):
            return None
        with self.lock:
            listener = self.listeners.pop(key, None)
        if listener is None:
            return None
        listener.close()
        return b""

    def _server_info(self, data):
        try:
            request = json.loads(data)
        except (ValueError, UnicodeDecodeError):
            request = None
        if isinstance(request, dict) and request.get("protocol") in ("http", "tcp"):
            self.protocol = request["protocol"]
        mode, custom = self.node.switches["server_info"].take()
        if mode == "refuse":
            return None
        if mode == "silent":
            return NO_REPLY
        if mode == "garble":
            return custom.encode("utf-8") if custom is not None else GARBLED_SERVER_INFO
        url = self._publish_url()
        if url is None:
            return None
        return json.dumps({"host_url": url}, separators=(",", ":")).encode("utf-8")

    def _publish_url(self):
        """The public URL of the first forward, also written to the tunnel record."""
        with self.lock:
            listener = next(iter(self.listeners.values()), None)
        if listener is None:
            return None
        url = listener.url(self.protocol or "tcp", self.node.public_host())
        if self.tunnel is not None:
            self.node.store.set_tunnel(self.tunnel["id"], public_url=url)
        return url

    # --- lifetime ---

    def close_listeners(self):
        with self.lock:
            listeners = list(self.listeners.values())
            self.listeners.clear()
        for listener in listeners:
            listener.close()

    def as_json(self):
        with self.lock:
            forwards = [{"address": addr, "port": port,
                         "connections": listener.connection_count()}
                        for (addr, port), listener in self.listeners.items()]
        return {"id": self.id, "peer": f"{self.peer[0]}:{self.peer[1]}",
                "tunnel_id": self.tunnel["id"] if self.tunnel else None,
                "protocol": self.protocol, "forwards": forwards,
                "frozen": self.sock.frozen}


class Node:
    def __init__(self, host, port, store, host_keys, switches, events, public_host):
        self.host, self.store, self.host_keys = host, store, host_keys
        self.switches, self.events, self.public_host = switches, events, public_host
        self._listener = socket.create_server((host, port), backlog=LISTEN_BACKLOG)
        self.port = self._listener.getsockname()[1]
        self._sessions = {}
        self._ids = itertools.count(1)
        self._lock = threading.Lock()
        self._stopping = False

    def start(self):
        serve_connections(self._listener, self._serve, "node")

    def _serve(self, raw_sock, peer):
        sock = FreezableSocket(raw_sock)
        session = Session(self, next(self._ids), sock, peer)
        transport = NodeTransport(sock)
        session.transport = transport
        transport.add_server_key(self.host_keys.current())
        with self._lock:
            if self._stopping:
                raw_sock.close()
                return
            self._sessions[session.id] = session
        session.event("connect", peer=f"{peer[0]}:{peer[1]}")
        try:
            transport.start_server(server=session)
            transport.join()
        except (paramiko.SSHException, EOFError, OSError) as e:
            log.debug("SSH session %d from %s ended: %s", session.id, peer, e)
        finally:
            transport.close()
            session.close_listeners()
            with self._lock:
                self._sessions.pop(session.id, None)
            session.event("disconnect")

    def sessions(self):
        with self._lock:
            sessions = list(self._sessions.values())
        return [s.as_json() for s in sessions]

    def drop(self, mode, session_id=None):
        """End every SSH connection, or the one with session_id: "close" (FIN), "reset" (RST)
        or "freeze" (silence)."""
        with self._lock:
            sessions = [s for s in self._sessions.values() if session_id is None or s.id == session_id]
        for session in sessions:
            if mode == "freeze":
                session.sock.frozen = True
                continue
            if mode == "reset":
                try:
                    session.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                            struct.pack("ii", 1, 0))
                except OSError:
                    pass
            session.transport.close()
        return len(sessions)

    def stop(self):
        with self._lock:
            self._stopping = True
        try:
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._listener.close()
        self.drop("close")
