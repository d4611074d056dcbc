"""Small JSON-over-HTTP server pieces shared by the REST API and the control interface."""

import json
import logging
import socket
import ssl
import struct
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

log = logging.getLogger("devservice.http")

MAX_BODY_BYTES = 1 << 20  # bodies of this service are small records
TLS_HANDSHAKE_SECONDS = 10
IDLE_CONNECTION_SECONDS = 300  # then a kept-alive connection's thread gives up
LISTEN_BACKLOG = 512  # tests open hundreds of connections at once


class HttpError(Exception):
    def __init__(self, status, code, description, headers=()):
        super().__init__(f"{code}: {description}")
        self.status, self.code, self.description = status, code, description
        self.headers = list(headers)


def compact(value):
    return json.dumps(value, separators=(",", ":")).encode("utf-8")


class Server(ThreadingHTTPServer):
    """A threading HTTP server that can serve TLS, with the handshake off the accept loop."""

    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = LISTEN_BACKLOG

    def __init__(self, address, handler, service, tls_context=None):
        self.service = service
        self.tls_context = tls_context
        super().__init__(address, handler)

    def finish_request(self, request, client_address):
        request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if self.tls_context is not None:
            request.settimeout(TLS_HANDSHAKE_SECONDS)
            try:
                request = self.tls_context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError) as e:
                log.debug("TLS handshake with %s failed: %s", client_address, e)
                request.close()
                return
            request.settimeout(None)
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        log.debug("connection from %s ended with an error", client_address, exc_info=True)


class JsonHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "lumo-devservice"
    sys_version = ""
    timeout = IDLE_CONNECTION_SECONDS

    def log_message(self, fmt, *args):
        log.debug("%s %s", self.address_string(), fmt % args)

    def do_GET(self):
        self.dispatch()

    do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = do_GET

    def dispatch(self):
        raise NotImplementedError

    def read_body(self):
        """The request body, by Content-Length or chunked; HttpError when unusable."""
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            return self._read_chunked()
        length = self.headers.get("Content-Length")
        if length is None:
            return b""
        if not length.strip().isdigit():
            self.close_connection = True
            raise HttpError(400, "BadRequest", "invalid Content-Length")
        size = int(length)
        if size > MAX_BODY_BYTES:
            self.close_connection = True
            raise HttpError(413, "PayloadTooLarge", "request body too large")
        return self.rfile.read(size)

    def _read_chunked(self):
        body = bytearray()
        while True:
            line = self.rfile.readline(1024)
            try:
                size = int(line.split(b";")[0].strip(), 16)
            except ValueError:
                self.close_connection = True
                raise HttpError(400, "BadRequest", "invalid chunked body") from None
            if len(body) + size > MAX_BODY_BYTES:
                self.close_connection = True
                raise HttpError(413, "PayloadTooLarge", "request body too large")
            if size == 0:
                while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                    pass
                return bytes(body)
            body += self.rfile.read(size)
            self.rfile.readline(1024)

    def send_body(self, status, body, content_type="application/json", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if status not in (204, 304) and not 100 <= status < 200:
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD" and status != 204:
            self.wfile.write(body)

    def send_json(self, status, value, headers=()):
        self.send_body(status, compact(value), "application/json", headers)

    def send_error_json(self, error):
        self.send_json(error.status, {"code": error.code, "error": error.description},
                       error.headers)

    def drop_connection(self, reset=False):
        """End the connection without an answer: a FIN, or an RST with reset."""
        self.close_connection = True
        sock = self.connection
        try:
            if reset:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            else:
                sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        sock.close()
