"""A local web application for the front tests: echoes requests as JSON and offers routes for
streaming, WebSocket, repeated headers and large bodies. Prints its port on start."""
import base64
import hashlib
import json
import select
import socket
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

release = threading.Event()
left = threading.Semaphore(0)  # one release per /hold whose caller went away
holding = threading.Semaphore(0)  # one release per /hold that has arrived and waits
WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return out
                out += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length") or 0))

    def answer(self, status, data, ctype="application/json", extra=()):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def handle_any(self):
        path, _, query = self.path.partition("?")
        if path == "/early":
            # Answers before reading the body and closes: the unread body turns the close into
            # a reset while the front is still sending it.
            self.close_connection = True
            return self.answer(413, b"too big", "text/plain", [("Connection", "close")])
        body = self.read_body()
        if path == "/hold":
            return self.hold()
        if path == "/holding":
            # Answers once a /hold request has arrived, or 504 after the wait given.
            held = holding.acquire(timeout=float(query.split("=")[1]))
            return self.answer(200 if held else 504, b"holding" if held else b"nothing held", "text/plain")
        if path == "/left":
            # Answers once a held request's caller has gone away, or 504 after the wait given.
            gone = left.acquire(timeout=float(query.split("=")[1]))
            return self.answer(200 if gone else 504, b"left" if gone else b"still held", "text/plain")
        if path == "/release":
            release.set()
            return self.answer(200, b"released", "text/plain")
        if path == "/sse":
            return self.sse()
        if path == "/ws":
            return self.websocket()
        if path == "/multi":
            return self.answer(200, b"multi", "text/plain",
                               [("X-Multi", "a"), ("X-Multi", "b"), ("Set-Cookie", "a=1"), ("Set-Cookie", "b=2"),
                                ("Connection", "X-Hop"), ("X-Hop", "dropped"), ("Keep-Alive", "timeout=5")])
        if path == "/big":
            n = int(query.split("=")[1])
            data = bytes((i * 7) % 251 for i in range(n))
            if self.headers.get("X-Chunked"):
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                for i in range(0, n, 10000):
                    piece = data[i:i + 10000]
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                self.wfile.write(b"0\r\n\r\n")
                return
            return self.answer(200, data, "application/octet-stream")
        echo = {
            "method": self.command,
            "target": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body_len": len(body),
            "body_sha256": hashlib.sha256(body).hexdigest(),
            "peer_port": self.client_address[1],
        }
        self.answer(200, json.dumps(echo).encode())

    def hold(self):
        """A long poll that never answers: waits until its caller closes the connection."""
        holding.release()
        for _ in range(600):
            readable, _, _ = select.select([self.connection], [], [], 0.1)
            if readable and self.connection.recv(1, socket.MSG_PEEK) == b"":
                left.release()
                self.close_connection = True
                return
        self.answer(200, b"held too long", "text/plain")

    def sse(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.end_headers()
        self.wfile.write(b"data: one\n\n")
        self.wfile.flush()
        release.wait(20)
        release.clear()
        self.wfile.write(b"data: two\n\n")
        self.wfile.flush()
        self.close_connection = True

    def websocket(self):
        key = self.headers["Sec-WebSocket-Key"]
        accept = base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()
        self.send_response(101)
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept", accept)
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        while True:
            head = self.rfile.read(2)
            if len(head) < 2:
                return
            opcode, length = head[0] & 0x0F, head[1] & 0x7F
            if length == 126:
                length = int.from_bytes(self.rfile.read(2), "big")
            elif length == 127:
                length = int.from_bytes(self.rfile.read(8), "big")
            mask = self.rfile.read(4) if head[1] & 0x80 else b"\0\0\0\0"
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(self.rfile.read(length)))
            out = bytes([0x80 | opcode])
            if len(payload) < 126:
                out += bytes([len(payload)])
            else:
                out += bytes([126]) + len(payload).to_bytes(2, "big")
            self.wfile.write(out + payload)
            self.wfile.flush()
            if opcode == 8:
                return

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = handle_any


class Server(ThreadingHTTPServer):
    # The default queue of 5 overflows when many visitors arrive at once; the kernel then
    # resets connections the server never accepted, which is the service failing, not the proxy.
    request_queue_size = 128


def main():
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    server = Server(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
