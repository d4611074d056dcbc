"""The public side of a tunnel: a loopback listener whose visitors reach the client.

Every accepted visitor gets a "forwarded-tcpip" channel on the client's SSH
connection and a relay that copies both ways. Half-closes pass through as SSH
EOF and TCP FIN; when the client closes the channel the visitor's connection
is closed at once, as the hosted edge does.
"""

import logging
import socket
import threading

import paramiko

from .xff import BadRequest, XffRewriter

log = logging.getLogger("devservice.public")

BUFFER_BYTES = 32 * 1024  # one SSH packet's worth
CHANNEL_OPEN_SECONDS = 30
LISTEN_BACKLOG = 512  # tests open hundreds of connections at once
BAD_REQUEST = (b"HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\n"
               b"Content-Length: 12\r\nConnection: close\r\n\r\nBad Request\n")


def set_nodelay(sock):
    try:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    except OSError:
        pass


def serve_connections(listener, serve, name):
    """Accept on listener until it is closed, calling serve(sock, peer) in a thread each."""
    def accept_loop():
        while True:
            try:
                sock, peer = listener.accept()
            except OSError:
                return
            set_nodelay(sock)
            threading.Thread(target=serve, args=(sock, peer), daemon=True,
                             name=f"{name}-{peer[1]}").start()

    threading.Thread(target=accept_loop, daemon=True, name=f"{name}-accept").start()


class PublicListener:
    """Listens for visitors of one "tcpip-forward"; closed when the forward ends."""

    def __init__(self, session, requested_address, requested_port, bind_host):
        self.session = session
        self.requested_address = requested_address
        self.sock = socket.create_server((bind_host, requested_port), backlog=LISTEN_BACKLOG)
        self.port = self.sock.getsockname()[1]
        self._relays = set()
        self._lock = threading.Lock()
        self._closed = False

    def start(self):
        serve_connections(self.sock, self._serve, f"public-{self.port}")

    def url(self, protocol, host):
        return f"{protocol}://{_host_for_url(host)}:{self.port}"

    def close(self):
        with self._lock:
            if self._closed:
                return
            self._closed = True
            relays = list(self._relays)
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        for relay in relays:
            relay.abort()

    def connection_count(self):
        with self._lock:
            return len(self._relays)

    def _serve(self, visitor, address):
        transport = self.session.transport
        try:
            channel = transport.open_channel(
                "forwarded-tcpip", (self.requested_address, self.port), address[:2],
                timeout=CHANNEL_OPEN_SECONDS)
        except (paramiko.SSHException, OSError, EOFError) as e:
            log.debug("forwarded-tcpip open for %s failed: %s", address, e)
            self.session.event("channel_open_failed", visitor=f"{address[0]}:{address[1]}",
                               error=str(e))
            visitor.close()
            return
        self.session.event("channel_open", visitor=f"{address[0]}:{address[1]}",
                           port=self.port)
        rewriter = XffRewriter(address[0]) if self.session.protocol == "http" else None
        relay = Relay(visitor, channel, rewriter)
        with self._lock:
            if self._closed:
                relay.abort()
                return
            self._relays.add(relay)
        try:
            relay.run()
        finally:
            with self._lock:
                self._relays.discard(relay)


def _host_for_url(host):
    return f"[{host}]" if ":" in host else host


class Relay:
    """Copies between a visitor's socket and its channel, one thread per direction."""

    def __init__(self, sock, channel, rewriter=None):
        self.sock, self.channel, self.rewriter = sock, channel, rewriter
        self._lock = threading.Lock()
        self._done = set()
        self._aborted = False

    def run(self):
        upstream = threading.Thread(target=self._upstream, daemon=True)
        upstream.start()
        self._downstream()
        upstream.join()

    def abort(self):
        """Close both ends now; safe to call from any thread, any number of times."""
        with self._lock:
            if self._aborted:
                return
            self._aborted = True
        self.channel.close()
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()

    def _finished(self, direction):
        with self._lock:
            self._done.add(direction)
            both = len(self._done) == 2
        if both:
            self.abort()

    def _upstream(self):
        """Visitor to client; a visitor's FIN becomes the channel's EOF."""
        try:
            while True:
                data = self.sock.recv(BUFFER_BYTES)
                if not data:
                    break
                if self.rewriter is not None:
                    data = self.rewriter.feed(data)
                if data:
                    self.channel.sendall(data)
            self.channel.shutdown_write()
        except BadRequest as e:
            log.debug("visitor sent a malformed request: %s", e)
            try:
                self.sock.sendall(BAD_REQUEST)
            except OSError:
                pass
            self.abort()
            return
        except (OSError, EOFError, paramiko.SSHException):
            # A channel the client closed is the downstream's to end, after it has
            # delivered what the client sent before closing.
            if not self.channel.closed:
                self.abort()
            return
        self._finished("up")

    def _downstream(self):
        """Client to visitor; the channel's EOF becomes a FIN, its CLOSE a full close."""
        try:
            while True:
                data = self.channel.recv(BUFFER_BYTES)
                if not data:
                    break
                self.sock.sendall(data)
            if not self.channel.closed:
                self.sock.shutdown(socket.SHUT_WR)
        except (OSError, EOFError, paramiko.SSHException):
            self.abort()
            return
        if self.channel.closed:
            self.abort()
            return
        self._finished("down")
        # The client may still close the channel without ever reading more: then
        # the visitor must not be left waiting on a half-open connection.
        self.channel.status_event.wait()
        self.abort()
