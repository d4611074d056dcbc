"""Run the development service from tests: start it, drive its control interface, stop it.

    from devservice.testing import DevService

    with DevService(tls=True) as svc:
        svc.fault(route="connect", status=503, retry_after=2)
        ... run build/lumo with LUMO_ADDR=svc.api, LUMO_TOKEN=svc.token ...
        assert svc.requests(route="connect")[0]["headers"] ...

Only the standard library is used, so any test can import it.
"""

import json
import os
import selectors
import signal
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

PYTHON = "/usr/bin/python3"
PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))
START_SECONDS = 20
STOP_SECONDS = 10


class DevServiceError(RuntimeError):
    pass


class DevService:
    """One devservice process. Extra flags go in `args`; `config` is a dict written as --config."""

    def __init__(self, *args, config=None, tls=False, env=None):
        self.args = list(args)
        self.config = config
        self.tls = tls
        self.env = env
        self.process = None
        self.info = {}
        self._dir = None

    # --- lifetime ---

    def start(self):
        self._dir = tempfile.TemporaryDirectory(prefix="devsvc-test-")
        command = [PYTHON, PACKAGE_DIR] + self.args
        if self.config is not None:
            path = os.path.join(self._dir.name, "config.json")
            with open(path, "w", encoding="utf-8") as f:
                json.dump(self.config, f)
            command += ["--config", path]
        if self.tls:
            command += ["--tls", "--ca-file", os.path.join(self._dir.name, "ca.pem")]
        self.log_path = os.path.join(self._dir.name, "devservice.log")
        self._log = open(self.log_path, "wb")
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=self._log,
                                        env=self.env)
        try:
            line = self._first_line()
            try:
                self.info = json.loads(line)
            except ValueError:
                raise DevServiceError(f"devservice printed {line!r}; log: {self.log_text()}")
        except BaseException:
            self.close()
            raise
        return self

    def _first_line(self):
        with selectors.DefaultSelector() as selector:
            selector.register(self.process.stdout, selectors.EVENT_READ)
            if not selector.select(START_SECONDS):
                raise DevServiceError(f"devservice did not start; log: {self.log_text()}")
        line = self.process.stdout.readline().decode("utf-8")
        if not line:
            code = self.process.wait(STOP_SECONDS)
            raise DevServiceError(f"devservice exited with {code}; log: {self.log_text()}")
        return line

    def stop(self, sig=signal.SIGTERM):
        """Stop the process by its id; returns its exit status."""
        if self.process is None:
            return None
        if self.process.poll() is None:
            os.kill(self.process.pid, sig)
            try:
                self.process.wait(STOP_SECONDS)
            except subprocess.TimeoutExpired:
                os.kill(self.process.pid, signal.SIGKILL)
                self.process.wait()
        self.process.stdout.close()
        self._log.close()
        return self.process.returncode

    def close(self):
        self.stop()
        if self._dir is not None:
            self._dir.cleanup()
            self._dir = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

    def log_text(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    # --- addresses ---

    api = property(lambda self: self.info["api"])
    control = property(lambda self: self.info["control"])
    ssh = property(lambda self: self.info["ssh"])
    ca_file = property(lambda self: self.info["ca_file"])
    token = property(lambda self: self.info["token"])
    api_key = property(lambda self: self.info["api_key"])

    @property
    def ssh_host_port(self):
        host, _, port = self.ssh.rpartition(":")
        return host.strip("[]"), int(port)

    # --- control interface ---

    def call(self, method, path, body=None):
        """One control call; returns the decoded JSON answer or raises DevServiceError."""
        data = None if body is None else json.dumps(body).encode("utf-8")
        request = urllib.request.Request(self.control + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=30) as answer:
                return json.load(answer)
        except urllib.error.HTTPError as e:
            raise DevServiceError(f"{method} {path}: {e.code} {e.read().decode()}") from None

    def fault(self, route="*", **fields):
        """Queue a fault: status, retry_after, body, code, error, delay, drop, count."""
        return self.call("POST", "/faults", {"route": route, **fields})

    def faults(self):
        return self.call("GET", "/faults")

    def requests(self, route=None):
        return self.call("GET", "/requests" + (f"?route={route}" if route else ""))

    def clear_requests(self):
        return self.call("DELETE", "/requests")

    def reset(self):
        return self.call("POST", "/reset")

    def set_config(self, **settings):
        return self.call("POST", "/config", settings)

    def set_session_duration(self, seconds):
        return self.set_config(session_duration_seconds=seconds)

    def put_user(self, user):
        return self.call("POST", "/users", user)

    def tunnels(self):
        return self.call("GET", "/tunnels")

    def set_tunnel_active(self, active, tunnel_id="all"):
        return self.call("POST", f"/tunnels/{tunnel_id}", {"active": active})

    def server_info(self, mode, data=None, count=None):
        """Make the node answer "server-info": ok, refuse, garble (with data) or silent."""
        return self._switch("server-info", mode, data, count)

    def forward(self, mode, count=None):
        return self._switch("forward", mode, None, count)

    def auth(self, mode, count=None):
        return self._switch("auth", mode, None, count)

    def _switch(self, name, mode, data, count):
        body = {"mode": mode}
        if data is not None:
            body["data"] = data
        if count is not None:
            body["count"] = count
        return self.call("POST", f"/ssh/{name}", body)

    def drop_ssh(self, mode="close", session=None):
        """End the node's SSH connections (or only the one whose id is session): close, reset
        or freeze."""
        body = {"mode": mode}
        if session is not None:
            body["session"] = session
        return self.call("POST", "/ssh/drop", body)["dropped"]

    def host_key(self):
        return self.call("GET", "/ssh/host-key")

    def replace_host_key(self, algorithm="ed25519"):
        return self.call("POST", "/ssh/host-key", {"algorithm": algorithm})

    def sessions(self):
        return self.call("GET", "/ssh/sessions")

    def events(self):
        return self.call("GET", "/ssh/events")

    def wait_for(self, predicate, timeout=10, interval=0.05):
        """Poll predicate() until it returns something true; returns it or raises."""
        deadline = time.monotonic() + timeout
        while True:
            value = predicate()
            if value:
                return value
            if time.monotonic() > deadline:
                raise DevServiceError("condition not reached in time")
            time.sleep(interval)
