"""Helpers for tunnel tests: a running lumo process whose log lines can be awaited, and
small local services (echo, sink) on loopback."""
import os
import re
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))
from devservice.testing import DevService  # noqa: E402,F401


class LumoProcess:
    """build/lumo in the background; its standard error is collected line by line."""

    def __init__(self, lumo, args, env=None):
        full_env = dict(lumo.env)
        full_env.update(env or {})
        self.proc = subprocess.Popen([lumo.bin, *args], env=full_env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = []
        self._cv = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stderr:
            with self._cv:
                self.lines.append(line.rstrip("\n"))
                self._cv.notify_all()
        with self._cv:
            self._cv.notify_all()

    def wait_for(self, pattern, timeout=30, start=0):
        """The first line from index start matching pattern; fails with the log on time-out."""
        regex = re.compile(pattern)
        deadline = time.time() + timeout
        with self._cv:
            while True:
                for i in range(start, len(self.lines)):
                    if regex.search(self.lines[i]):
                        return i, self.lines[i]
                left = deadline - time.time()
                if left <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    raise AssertionError(f"no line matching {pattern!r}; log:\n" + "\n".join(self.lines))
                self._cv.wait(min(left, 0.2))

    def text(self):
        # Once the process has ended, its last lines may still be in the pipe.
        if self.proc.poll() is not None:
            self._reader.join(10)
        with self._cv:
            return "\n".join(self.lines)

    def stop(self, sig, timeout=15):
        self.proc.send_signal(sig)
        code = self.proc.wait(timeout)
        self._reader.join(timeout)
        return code

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class EchoServer:
    """A TCP echo service: sends back everything it reads, then closes."""

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0), backlog=512)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            threading.Thread(target=self._echo, args=(conn,), daemon=True).start()

    @staticmethod
    def _echo(conn):
        with conn:
            while True:
                data = conn.recv(65536)
                if not data:
                    return
                conn.sendall(data)

    def close(self):
        self.sock.close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def public_address(line):
    """host, port of the public URL in a "Forwarding URL -> local" line."""
    url = line.split("Forwarding ", 1)[1].split(" -> ", 1)[0].strip()
    host, port = url.split("://", 1)[-1].rstrip("/").rsplit(":", 1)
    return host, int(port)


def exchange(address, payload, timeout=30):
    """Sends payload through address and reads the same number of bytes back. The tunnel does
    not pass half-closes on, so the visitor keeps its side open until the echo is complete."""
    with socket.create_connection(address, timeout=timeout) as s:
        sender = threading.Thread(target=s.sendall, args=(payload,))
        sender.start()
        chunks, got = [], 0
        while got < len(payload):
            data = s.recv(65536)
            if not data:
                break
            chunks.append(data)
            got += len(data)
        sender.join()
        return b"".join(chunks)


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
        subprocess.run(["chpasswd"], input=f"{self.USER}:{self.password}\n", text=True, check=True)

    def start(self):
        self._ensure_user()
        Path("/run/sshd").mkdir(mode=0o755, exist_ok=True)
        key = self.workdir / "host_ed25519"
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(key)], check=True)
        config = self.workdir / "sshd_config"
        config.write_text(
            f"Port {self.port}\nListenAddress 127.0.0.1\nHostKey {key}\nPidFile none\n"
            "PasswordAuthentication yes\nKbdInteractiveAuthentication no\nUsePAM yes\n"
            f"AllowUsers {self.USER}\nAllowTcpForwarding yes\nGatewayPorts no\nPermitRootLogin no\n"
            "LogLevel DEBUG1\n")
        self.log = open(self.workdir / "sshd.log", "wb")
        self.proc = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", str(config)],
                                     stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return self
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("sshd did not start")

    def log_text(self):
        return (self.workdir / "sshd.log").read_text(errors="replace")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
