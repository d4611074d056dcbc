"""Helpers for tunnel tests: a running lumo process whose log lines can be awaited, and
small local services (echo, sink) on loopback."""
import contextlib
import os
import queue
import re
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))
from devservice.testing import DevService  # noqa: E402,F401


class LineLog:
    """The lines of a text stream, collected by a thread of their own (and copied to a file if
    given), so that a test can wait for the one it expects."""

    def __init__(self, stream, copy=None):
        self.lines = []
        self._copy = copy
        self._cv = threading.Condition()
        self._reader = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._reader.start()

    def _read(self, stream):
        for line in stream:
            if self._copy:
                self._copy.write(line)
                self._copy.flush()
            with self._cv:
                self.lines.append(line.rstrip("\n"))
                self._cv.notify_all()
        with self._cv:
            self._cv.notify_all()

    def wait_for(self, pattern, timeout=30, start=0, alive=lambda: True):
        """The first line from index start matching pattern; fails with the log on time-out or
        when the stream has ended."""
        regex = re.compile(pattern)
        deadline = time.time() + timeout
        with self._cv:
            while True:
                for i in range(start, len(self.lines)):
                    if regex.search(self.lines[i]):
                        return i, self.lines[i]
                left = deadline - time.time()
                if left <= 0 or (not alive() and not self._reader.is_alive()):
                    raise AssertionError(f"no line matching {pattern!r}; log:\n" + "\n".join(self.lines))
                self._cv.wait(min(left, 0.2))

    def count(self):
        with self._cv:
            return len(self.lines)

    def join(self, timeout):
        self._reader.join(timeout)

    def text(self):
        with self._cv:
            return "\n".join(self.lines)


class LumoProcess:
    """build/lumo in the background; its standard error is collected line by line."""

    def __init__(self, lumo, args, env=None, cwd=None, prefix=()):
        full_env = dict(lumo.env)
        full_env.update(env or {})
        self.proc = subprocess.Popen([*prefix, lumo.bin, *args], env=full_env, stdin=subprocess.DEVNULL, cwd=cwd,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.log = LineLog(self.proc.stderr)
        self.lines = self.log.lines

    def wait_for(self, pattern, timeout=30, start=0):
        """The first line from index start matching pattern; fails with the log on time-out."""
        return self.log.wait_for(pattern, timeout, start, alive=lambda: self.proc.poll() is None)

    def text(self):
        # Once the process has ended, its last lines may still be in the pipe.
        if self.proc.poll() is not None:
            self.log.join(10)
        return self.log.text()

    def stop(self, sig, timeout=15):
        self.proc.send_signal(sig)
        code = self.proc.wait(timeout)
        self.log.join(timeout)
        return code

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class LocalService:
    """A TCP service on a free loopback port; serve(conn) runs in a thread per connection."""

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0), backlog=512)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def close(self):
        self.sock.close()


class EchoServer(LocalService):
    """A TCP echo service: sends back everything it reads, then closes."""

    def serve(self, conn):
        with conn:
            while True:
                data = conn.recv(65536)
                if not data:
                    return
                conn.sendall(data)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def public_address(line):
    """host, port of the public URL in a "Forwarding URL -> local" line."""
    url = line.split("Forwarding ", 1)[1].split(" -> ", 1)[0].strip()
    host, port = url.split("://", 1)[-1].rstrip("/").rsplit(":", 1)
    return host, int(port)


def read_to_eof(sock):
    chunks = []
    while True:
        data = sock.recv(65536)
        if not data:
            return b"".join(chunks)
        chunks.append(data)


def exchange(address, payload, timeout=30):
    """Sends payload through address, shuts down the sending side as soon as it is out, and
    returns everything read back until the other side's end of stream."""
    def send(s):
        # A reset shows as a short answer on the reading side.
        try:
            s.sendall(payload)
            s.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    with socket.create_connection(address, timeout=timeout) as s:
        sender = threading.Thread(target=send, args=(s,))
        sender.start()
        got = read_to_eof(s)
        sender.join()
        return got


class HalfCloseService(LocalService):
    """A local service whose connections end one direction at a time.

    "answer-after-eof": reads to end of stream, then sends back what it read and closes (as
    `nc -N` clients expect). "close-first": sends `greeting`, shuts down its sending side, then
    reads to end of stream. Either way what each connection read is put on `received`."""

    def __init__(self, mode, greeting=b""):
        self.mode, self.greeting = mode, greeting
        self.received = queue.Queue()
        super().__init__()

    def serve(self, conn):
        with conn:
            conn.settimeout(60)
            if self.mode == "close-first":
                conn.sendall(self.greeting)
                conn.shutdown(socket.SHUT_WR)
            got = read_to_eof(conn)
            if self.mode == "answer-after-eof":
                conn.sendall(got)
            self.received.put(got)


class OpenSshNode:
    """OpenSSH sshd on loopback as a tunnel node: user "lumo" with a password, remote
    forwards allowed, its own host key and configuration in a temporary folder."""

    USER = "lumo"

    def __init__(self, workdir, password):
        self.workdir = Path(workdir)
        self.password = password
        self.port = free_port()
        self.proc = None

    @staticmethod
    def available():
        return os.geteuid() == 0 and Path("/usr/sbin/sshd").exists()

    def _ensure_user(self):
        if subprocess.run(["id", self.USER], capture_output=True).returncode != 0:
            subprocess.run(["useradd", "--create-home", "--shell", "/bin/sh", self.USER], check=True)

    def _private_shadow(self):
        """A copy of /etc/shadow with this node's password, for this sshd alone: other tests and
        benchmarks on the machine set the same user's password for peers of their own."""
        hashed = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=self.password, capture_output=True,
                                text=True, check=True).stdout.strip()
        lines = []
        for line in Path("/etc/shadow").read_text().splitlines():
            fields = line.split(":")
            if fields[0] == self.USER:
                fields[1] = hashed
            lines.append(":".join(fields))
        path = self.workdir / "shadow"
        path.touch(mode=0o600)
        path.write_text("\n".join(lines) + "\n")
        return path

    def start(self):
        self._ensure_user()
        shadow = self._private_shadow()
        Path("/run/sshd").mkdir(mode=0o755, exist_ok=True)
        key = self.workdir / "host_ed25519"
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(key)], check=True)
        config = self.workdir / "sshd_config"
        config.write_text(
            f"Port {self.port}\nListenAddress 127.0.0.1\nHostKey {key}\nPidFile none\n"
            "PasswordAuthentication yes\nKbdInteractiveAuthentication no\nUsePAM yes\n"
            f"AllowUsers {self.USER}\nAllowTcpForwarding yes\nGatewayPorts no\nPermitRootLogin no\n"
            "LogLevel DEBUG1\n")
        self._log_file = open(self.workdir / "sshd.log", "w")
        # sshd in a mount namespace of its own, where /etc is an overlay holding the private
        # copy (a bind mount on the file itself would go when another test renames its
        # replacement over /etc/shadow). It is exec'd, so the process is sshd itself.
        for name in ("etc-upper", "etc-work"):
            (self.workdir / name).mkdir()
        self.proc = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                                      'mount -t overlay overlay -o "lowerdir=/etc,upperdir=$2/etc-upper,workdir=$2/etc-work" /etc'
                                      ' && cat "$0" > /etc/shadow && exec /usr/sbin/sshd -D -e -f "$1"',
                                      str(shadow), str(config), str(self.workdir)],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
        self.log = LineLog(self.proc.stdout, copy=self._log_file)
        self.log.wait_for(r"Server listening on 127\.0\.0\.1 port %d" % self.port, 10,
                          alive=lambda: self.proc.poll() is None)
        return self

    def log_text(self):
        return self.log.text()

    def wait_listen_port(self, start=0, timeout=30):
        """The public port of the first remote forward sshd opened from log line start on, and
        that line's index."""
        i, line = self.log.wait_for(r"Allocated listen port \d+", timeout, start)
        return i, int(re.search(r"Allocated listen port (\d+)", line).group(1))

    def session_pids(self):
        """The processes sshd forked for its connections (monitors and their children)."""
        children = {}
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                stat = (entry / "stat").read_text()
            except OSError:
                continue
            ppid = int(stat.rsplit(")", 1)[1].split()[1])
            children.setdefault(ppid, []).append(int(entry.name))
        found, todo = [], list(children.get(self.proc.pid, []))
        while todo:
            pid = todo.pop()
            found.append(pid)
            todo.extend(children.get(pid, []))
        return found

    def kill_sessions(self):
        """Ends every connection as a crashed node would: no SSH goodbye, the kernel closes the
        sockets. Returns how many processes were killed."""
        pids = self.session_pids()
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        return len(pids)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        if self.proc:
            self.log.join(10)
            self._log_file.close()


@contextlib.contextmanager
def openssh_tunnel(lumo, local_port, workdir):
    """`lumo tcp local_port` through OpenSSH sshd as the node (the development service's connect
    reply points there). Yields the running process, the public address and the node; sshd
    refuses "server-info", so the public port comes from its log."""
    password = "node-" + os.urandom(8).hex()
    node = OpenSshNode(workdir, password).start()
    try:
        with DevService("--node-address", f"127.0.0.1:{node.port}", "--node-password", password) as svc:
            p = LumoProcess(lumo, ["tcp", str(local_port), "--no-colors", "--config", str(Path(workdir) / "lumo.yml")],
                            env={"LUMO_ADDR": svc.api, "LUMO_TOKEN": svc.token})
            try:
                p.wait_for(r"Forwarding ")
                _, port = node.wait_listen_port()
                yield p, ("127.0.0.1", port), node
            finally:
                p.kill()
    finally:
        node.stop()
