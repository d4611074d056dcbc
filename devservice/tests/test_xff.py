import pytest

from devservice.xff import BadRequest, XffRewriter

CASES = {
    "adds the header": (
        b"GET / HTTP/1.1\r\nHost: a\r\n\r\n",
        b"GET / HTTP/1.1\r\nHost: a\r\nX-Forwarded-For: 203.0.113.9\r\n\r\n"),
    "appends to earlier values in one header": (
        b"GET / HTTP/1.1\r\nx-forwarded-for: 10.0.0.1\r\nHost: a\r\n"
        b"X-Forwarded-For: 10.0.0.2, 10.0.0.3\r\n\r\n",
        b"GET / HTTP/1.1\r\nX-Forwarded-For: 10.0.0.1, 10.0.0.2, 10.0.0.3, 203.0.113.9\r\n"
        b"Host: a\r\n\r\n"),
    "body by length is untouched, next request rewritten": (
        b"POST /a HTTP/1.1\r\nContent-Length: 30\r\n\r\n"
        b"GET / HTTP/1.1\r\nHost: x\r\n\r\n\r\n"
        b"GET /b HTTP/1.0\r\n\r\n",
        b"POST /a HTTP/1.1\r\nContent-Length: 30\r\nX-Forwarded-For: 203.0.113.9\r\n\r\n"
        b"GET / HTTP/1.1\r\nHost: x\r\n\r\n\r\n"
        b"GET /b HTTP/1.0\r\nX-Forwarded-For: 203.0.113.9\r\n\r\n"),
    "chunked body with trailer": (
        b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
        b"5;ext=1\r\nhello\r\n1C\r\nGET / HTTP/1.1\r\n\r\nabcdefghij\r\n0\r\nX-T: 1\r\n\r\n"
        b"GET /2 HTTP/1.1\r\n\r\n",
        b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nX-Forwarded-For: 203.0.113.9\r\n\r\n"
        b"5;ext=1\r\nhello\r\n1C\r\nGET / HTTP/1.1\r\n\r\nabcdefghij\r\n0\r\nX-T: 1\r\n\r\n"
        b"GET /2 HTTP/1.1\r\nX-Forwarded-For: 203.0.113.9\r\n\r\n"),
    "bare line feeds": (
        b"GET / HTTP/1.1\nHost: a\n\n",
        b"GET / HTTP/1.1\r\nHost: a\r\nX-Forwarded-For: 203.0.113.9\r\n\r\n"),
    "upgrade passes the rest through": (
        b"GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"
        b"\x81\x05hello GET / HTTP/1.1\r\n\r\n",
        b"GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        b"X-Forwarded-For: 203.0.113.9\r\n\r\n\x81\x05hello GET / HTTP/1.1\r\n\r\n"),
}


@pytest.mark.parametrize("given,expected", CASES.values(), ids=CASES.keys())
def test_rewrite_in_pieces_of_every_size(given, expected):
    for size in range(1, len(given) + 1):
        rewriter = XffRewriter("203.0.113.9")
        out = b"".join(rewriter.feed(given[i:i + size]) for i in range(0, len(given), size))
        assert out == expected, f"piece size {size}"


def test_body_bytes_leave_as_they_arrive():
    rewriter = XffRewriter("192.0.2.1")
    rewriter.feed(b"PUT / HTTP/1.1\r\nContent-Length: 10\r\n\r\n")
    assert rewriter.feed(b"12345") == b"12345"
    assert rewriter.feed(b"67890GET") == b"67890"


@pytest.mark.parametrize("given", [
    b"NOT HTTP AT ALL\r\n\r\n",
    b"GET / HTTP/1.1\r\nno colon here\r\n\r\n",
    b"GET / HTTP/1.1\r\n folded: value\r\n\r\n",
    b"POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
    b"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
    b"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
    b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
    b"GET / HTTP/1.1\r\n" + b"X-Long: " + b"a" * 70000,
])
def test_malformed_requests_are_refused(given):
    with pytest.raises(BadRequest):
        XffRewriter("192.0.2.1").feed(given)
