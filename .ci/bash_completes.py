#!/usr/bin/env python3
"""Types "WORDS<Tab>" into a new interactive login bash on a pseudo-terminal, as a user would,
and succeeds when the line shows the expected completion.

Usage: bash_completes.py "lumo ht" "lumo http "
"""
import os
import pty
import re
import select
import sys
import tempfile
import time

TIMEOUT_S = 60
ANSI = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]|\x1b[()][A-Z0-9]|\r")


def read_until(fd, out, pattern, deadline):
    while time.time() < deadline:
        if pattern.search(ANSI.sub(b"", out)):
            return out, True
        if select.select([fd], [], [], 0.2)[0]:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
    return out, bool(pattern.search(ANSI.sub(b"", out)))


def main():
    typed, expected = sys.argv[1], sys.argv[2]
    home = tempfile.mkdtemp(prefix="lumo-bash-home-")
    env = {"HOME": home, "TERM": "xterm", "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
           "LANG": "C.UTF-8", "PS1": "READY$ "}
    pid, fd = pty.fork()
    if pid == 0:
        os.execve("/bin/bash", ["bash", "--login", "-i"], env)
    out, ok = b"", False
    try:
        deadline = time.time() + TIMEOUT_S
        # The prompt is set after the profile ran, so its marker shows bash-completion is loaded.
        os.write(fd, b"PS1='READY''$ '\n")
        out, ready = read_until(fd, out, re.compile(rb"READY\$ "), deadline)
        if not ready:
            sys.exit(f"bash did not start:\n{out.decode(errors='replace')}")
        out = b""
        os.write(fd, typed.encode() + b"\t")
        out, ok = read_until(fd, out, re.compile(re.escape(expected.encode())), deadline)
        os.write(fd, b"\x15exit\n")
    finally:
        try:
            os.kill(pid, 9)
        except ProcessLookupError:
            pass
        os.waitpid(pid, 0)
    shown = ANSI.sub(b"", out).decode(errors="replace")
    if not ok:
        sys.exit(f"typing {typed!r} and Tab in bash showed {shown!r}, not {expected!r}")
    print(f"bash completes {typed!r} to {expected!r}")


main()
