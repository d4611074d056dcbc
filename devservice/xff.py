"""The edge's rewrite of HTTP requests on their way into a tunnel.

Bytes in, bytes out, no sockets: the public side feeds what a visitor sends
and forwards what comes out. Each request's header block gets the visitor's
address appended to "X-Forwarded-For" (earlier values kept, in one header);
bodies pass through as they arrive, framed by Content-Length or chunked
encoding so that the next request's header block is found. After an upgrade
or CONNECT the rest of the stream passes through untouched.
"""

import re

MAX_HEAD_BYTES = 64 * 1024  # the common header-block limit of HTTP servers
MAX_LINE_BYTES = 8 * 1024
HEADER_NAME = "X-Forwarded-For"

_TOKEN = re.compile(rb"[!#$%&'*+\-.^_`|~0-9A-Za-z]+")
_REQUEST_LINE = re.compile(rb"[!#$%&'*+\-.^_`|~0-9A-Za-z]+ [^ ]+ HTTP/[0-9]\.[0-9]")


class BadRequest(Exception):
    """The visitor's bytes are not an HTTP/1.x request stream."""


class XffRewriter:
    def __init__(self, visitor_ip):
        self.visitor_ip = visitor_ip.encode("ascii")
        self._buffer = bytearray()
        self._state = "head"
        self._remaining = 0

    def feed(self, data):
        """Rewritten bytes ready to forward; raises BadRequest."""
        self._buffer += data
        out = bytearray()
        while self._buffer:
            step = getattr(self, "_in_" + self._state)(out)
            if not step:
                break
        return bytes(out)

    # Each state handler consumes what it can and says whether to go on.

    def _in_raw(self, out):
        out += self._buffer
        self._buffer.clear()
        return False

    def _in_head(self, out):
        while self._buffer[:2] == b"\r\n" or self._buffer[:1] == b"\n":  # stray blank lines
            del self._buffer[:2 if self._buffer[:1] == b"\r" else 1]
        found = re.search(rb"\r?\n\r?\n", self._buffer)
        if not found:
            if len(self._buffer) > MAX_HEAD_BYTES:
                raise BadRequest("header block too large")
            return False
        head = bytes(self._buffer[:found.start()])
        del self._buffer[:found.end()]
        out += self._rewrite(head)
        return True

    def _rewrite(self, head):
        lines = head.split(b"\n")
        lines = [line[:-1] if line.endswith(b"\r") else line for line in lines]
        request_line, fields = lines[0], []
        if not _REQUEST_LINE.fullmatch(request_line):
            raise BadRequest("invalid request line")
        for line in lines[1:]:
            name, colon, value = line.partition(b":")
            if not colon or not _TOKEN.fullmatch(name):
                raise BadRequest("invalid header line")
            fields.append((name, value.strip(b" \t")))
        forwarded = [v for n, v in fields if n.lower() == b"x-forwarded-for" and v]
        value = b", ".join(forwarded + [self.visitor_ip])
        rebuilt, placed = [request_line], False
        for name, field_value in fields:
            if name.lower() == b"x-forwarded-for":
                if not placed:
                    rebuilt.append(HEADER_NAME.encode() + b": " + value)
                    placed = True
                continue
            rebuilt.append(name + b": " + field_value)
        if not placed:
            rebuilt.append(HEADER_NAME.encode() + b": " + value)
        self._choose_framing(request_line, fields)
        return b"\r\n".join(rebuilt) + b"\r\n\r\n"

    def _choose_framing(self, request_line, fields):
        def values(wanted):
            return [v for n, v in fields if n.lower() == wanted]

        encodings = b",".join(values(b"transfer-encoding")).lower()
        lengths = values(b"content-length")
        if request_line.startswith(b"CONNECT ") or values(b"upgrade"):
            self._state = "raw"
        elif encodings:
            if lengths:
                raise BadRequest("both Transfer-Encoding and Content-Length")
            if [e.strip() for e in encodings.split(b",")][-1] != b"chunked":
                raise BadRequest("request body without a known length")
            self._state = "chunk_size"
        elif lengths:
            if len(set(lengths)) != 1 or not lengths[0].isdigit():
                raise BadRequest("invalid Content-Length")
            self._remaining = int(lengths[0])
            self._state = "body" if self._remaining else "head"
        else:
            self._state = "head"

    def _pass(self, out, size, next_state):
        taken = self._buffer[:size]
        out += taken
        del self._buffer[:len(taken)]
        self._remaining = size - len(taken)
        if self._remaining == 0:
            self._state = next_state
            return True
        return False

    def _in_body(self, out):
        return self._pass(out, self._remaining, "head")

    def _line(self, out):
        end = self._buffer.find(b"\n")
        if end < 0:
            if len(self._buffer) > MAX_LINE_BYTES:
                raise BadRequest("chunk line too long")
            return None
        line = bytes(self._buffer[:end + 1])
        del self._buffer[:end + 1]
        out += line
        return line.rstrip(b"\r\n")

    def _in_chunk_size(self, out):
        line = self._line(out)
        if line is None:
            return False
        digits = line.split(b";")[0].strip()
        if not digits or not re.fullmatch(rb"[0-9A-Fa-f]+", digits):
            raise BadRequest("invalid chunk size")
        size = int(digits, 16)
        self._state = "chunk_data" if size else "trailer"
        self._remaining = size
        return True

    def _in_chunk_data(self, out):
        return self._pass(out, self._remaining, "chunk_end")

    def _in_chunk_end(self, out):
        line = self._line(out)
        if line is None:
            return False
        if line:
            raise BadRequest("chunk not followed by CRLF")
        self._state = "chunk_size"
        return True

    def _in_trailer(self, out):
        line = self._line(out)
        if line is None:
            return False
        if not line:
            self._state = "head"
        return True
