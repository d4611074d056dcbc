"""The domain commands through the built program against the development service."""

import json
import os
import pty
import select
import signal
import struct
import subprocess
import sys
import termios
import fcntl
import time

import pytest

SOURCE_DIR = os.environ.get("LUMO_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(__file__))))
sys.path.insert(0, SOURCE_DIR)

from devservice.testing import DevService  # noqa: E402

LUMO = os.environ.get("LUMO_BIN", os.path.join(SOURCE_DIR, "build", "lumo"))
KEY = "alice-key"
CONFIG = {
    "users": [{"id": 7, "name": "alice", "email": "alice@example.test", "api_keys": [KEY],
               "tokens": ["alice-token"]}],
    "locations": ["ru"],
    "cookies": False,
}


@pytest.fixture(scope="module")
def service():
    with DevService(config=CONFIG) as svc:
        yield svc


@pytest.fixture
def svc(service):
    service.reset()
    return service


@pytest.fixture
def home(tmp_path):
    (tmp_path / "config").mkdir()
    return tmp_path


def base_env(svc, home):
    """A clean environment: nothing of the caller's LUMO_*, proxies or RETRY_MAX leaks in."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home),
           "XDG_CONFIG_HOME": str(home / "config"), "LUMO_ADDR": svc.api,
           "LUMO_CONFIG": str(home / "lumo.yml")}
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    return env


class Run:
    def __init__(self, completed):
        self.rc = completed.returncode
        self.stderr = completed.stderr
        self.records = []
        self.other = []
        for line in completed.stderr.splitlines():
            if line.startswith("{"):
                record = json.loads(line)
                self.records.append((record["level"], record["msg"]))
            else:
                self.other.append(line)


def lumo(svc, home, *args, env=None, key=KEY, stdin=subprocess.DEVNULL):
    full_env = base_env(svc, home)
    if key is not None:
        full_env["LUMO_API_KEY"] = key
    full_env.update(env or {})
    completed = subprocess.run([LUMO, "--log-format", "json", *args], env=full_env, stdin=stdin,
                               capture_output=True, text=True, timeout=120)
    return Run(completed)


def add(svc, home, name):
    run = lumo(svc, home, "domain", "reserve", name)
    assert run.rc == 0, run.stderr
    assert run.records == [("info", f"{name} reserved")]


def names(svc, home):
    run = lumo(svc, home, "domain", "list")
    assert run.rc == 0, run.stderr
    return [msg for _, msg in run.records]


@pytest.mark.parametrize("command", ["list", "ls"])
def test_list_without_reservations_says_nothing_found(svc, home, command):
    run = lumo(svc, home, "domain", command)
    assert (run.rc, run.records, run.other) == (0, [("info", "Nothing found")], [])


@pytest.mark.parametrize("command", ["reserve", "add"])
def test_reserve_then_list_in_the_services_order(svc, home, command):
    for name in ("zeta", "alpha"):
        run = lumo(svc, home, "domain", command, name, "ignored-extra")
        assert (run.rc, run.records) == (0, [("info", f"{name} reserved")]), run.stderr
    assert names(svc, home) == ["zeta", "alpha"]
    body = json.loads(svc.requests(route="domain_add")[0]["body"])
    assert body == {"location": "ru", "subdomain": "zeta"}


def test_reserve_location_comes_from_option_or_environment(svc, home):
    run = lumo(svc, home, "domain", "reserve", "one", env={"LUMO_LOCATION": "mars"})
    assert run.rc == 1
    assert "Error: BadRequest: " in run.stderr
    run = lumo(svc, home, "domain", "reserve", "one", "--location", "ru", env={"LUMO_LOCATION": "mars"})
    assert run.rc == 0, run.stderr
    sent = [json.loads(r["body"])["location"] for r in svc.requests(route="domain_add")]
    assert sent == ["mars", "ru"]


def test_reserve_without_argument_fails_before_the_key_is_looked_up(svc, home):
    (home / "lumo.yml").write_text("token: [unclosed\n")
    run = lumo(svc, home, "domain", "reserve", key=None)
    assert run.rc == 1
    assert run.records == []
    assert run.stderr.strip() == "Error: subdomain must be specified"
    assert svc.requests() == []


def test_list_and_delete_send_exactly_these_requests(svc, home):
    add(svc, home, "alpha")
    svc.clear_requests()
    run = lumo(svc, home, "domain", "delete", "alpha")
    assert (run.rc, run.records) == (0, [("info", "alpha deleted")]), run.stderr
    listed, deleted = svc.requests()
    version = subprocess.run([LUMO, "version"], capture_output=True, text=True).stdout.split()[-1]
    assert (listed["method"], listed["path"]) == ("GET", "/v1/domains")
    assert listed["body"] == '{"page_size":0,"page":0}\n'
    headers = {name.lower(): value for name, value in listed["headers"]}
    assert headers["authentication"] == f"Bearer {KEY}"
    assert headers["content-type"] == "application/json"
    assert headers["user-agent"] == f"Lumo-Client/{version}"
    assert headers["content-length"] == "25"
    assert (deleted["method"], deleted["body"]) == ("DELETE", "")
    assert deleted["path"].startswith("/v1/domains/") and deleted["path"][12:].isdigit()
    assert "content-type" not in {name.lower() for name, _ in deleted["headers"]}


@pytest.mark.parametrize("command", ["delete", "del"])
def test_delete_of_a_name_not_reserved_says_nothing(svc, home, command):
    add(svc, home, "alpha")
    run = lumo(svc, home, "domain", command, "Alpha")
    assert (run.rc, run.records, run.other) == (0, [], [])
    assert names(svc, home) == ["alpha"]


def test_delete_without_reservations_does_not_ask(svc, home):
    run = lumo(svc, home, "domain", "delete")
    assert (run.rc, run.records) == (0, [("info", "Nothing to delete")])
    run = lumo(svc, home, "domain", "delete", "alpha")
    assert (run.rc, run.records) == (0, [("info", "Nothing to delete")])


def test_delete_without_name_fails_at_once_when_input_is_not_a_terminal(svc, home):
    add(svc, home, "alpha")
    # A pipe nobody writes to or closes: a command that waited for an answer would never end.
    read_end, write_end = os.pipe()
    try:
        run = lumo(svc, home, "domain", "delete", stdin=read_end)
    finally:
        os.close(read_end)
        os.close(write_end)
    assert run.rc == 1
    assert run.other == ["Error: no domain name given and standard input is not a terminal: "
                         "pass the domain name as an argument"]
    assert names(svc, home) == ["alpha"]


def test_clear_goes_on_past_a_failed_deletion(svc, home):
    for name in ("one", "two", "three"):
        add(svc, home, name)
    # The first deletion is only delayed a little, the second gets a 500.
    svc.fault(route="domain_delete", delay=0.01)
    svc.fault(route="domain_delete", status=500, error="disk full")
    run = lumo(svc, home, "domain", "clear")
    assert run.rc == 0, run.stderr
    assert run.records == [("info", "one deleted"),
                           ("error", "two failed to delete: InternalServerError: disk full"),
                           ("info", "three deleted")]
    assert names(svc, home) == ["two"]


def test_clear_without_reservations(svc, home):
    run = lumo(svc, home, "domain", "clear")
    assert (run.rc, run.records) == (0, [("info", "Nothing to delete")])


@pytest.mark.parametrize("case", [
    ("option after the command", ["domain", "list", "--api-key", KEY], {}, None, KEY),
    ("option before the command", ["domain", "--api-key", KEY, "list"], {}, None, KEY),
    ("option wins over environment", ["domain", "list", "--api-key", KEY], {"LUMO_API_KEY": "env-key"}, None, KEY),
    ("environment", ["domain", "list"], {"LUMO_API_KEY": KEY}, "file-key", KEY),
    ("configuration file", ["domain", "list"], {}, KEY, KEY),
    ("nothing anywhere", ["domain", "list"], {}, None, ""),
], ids=lambda case: case[0])
def test_api_key_precedence(svc, home, case):
    _, args, env, file_key, sent = case
    if file_key is not None:
        (home / "lumo.yml").write_text(f'version: "1"\ntoken: ""\napiKey: {file_key}\n')
    run = lumo(svc, home, *args, env=env, key=None)
    request = svc.requests(route="domain_list")[0]
    assert dict(request["headers"])["Authentication"] == f"Bearer {sent}"
    if sent:
        assert (run.rc, run.records) == (0, [("info", "Nothing found")]), run.stderr
    else:
        assert run.rc == 1
        assert run.other == ["Error: AuthorizationRequired: API key required"]


def test_broken_configuration_file_is_fatal_when_the_key_is_read_from_it(svc, home):
    (home / "lumo.yml").write_text("apiKey: [unclosed\n")
    run = lumo(svc, home, "domain", "list", key=None)
    assert run.rc == 1
    assert len(run.records) == 1 and run.records[0][0] == "fatal"
    assert run.records[0][1].startswith("Failed to load configuration: ")
    # With a key given the file is never opened.
    run = lumo(svc, home, "domain", "list")
    assert run.rc == 0, run.stderr


def test_help_never_shows_the_key_from_the_environment(svc, home):
    for args in (["domain", "--help"], ["domain", "list", "--help"]):
        completed = subprocess.run([LUMO, *args], env={**base_env(svc, home), "LUMO_API_KEY": "sekrit-key"},
                                   capture_output=True, text=True, timeout=30)
        assert completed.returncode == 0
        assert "--api-key" in completed.stdout
        assert "sekrit" not in completed.stdout + completed.stderr


def test_names_are_info_records_hidden_at_warn(svc, home):
    add(svc, home, "alpha")
    run = lumo(svc, home, "--log-level", "warn", "domain", "list")
    assert (run.rc, run.records, run.other) == (0, [], [])


@pytest.mark.parametrize("fault, error", [
    ({"status": 502, "body": "<html>bad gateway</html>", "content_type": "text/html"},
     "Error: failed: <html>bad gateway</html>"),
    ({"status": 503}, "Error: ServiceUnavailable: injected fault"),
    ({"status": 404, "code": "NotFound", "error": ""}, "Error: NotFound"),
    ({"status": 200, "body": "[{\"id\": \"7\"}]"},
     "Error: json: cannot decode string into field Domain.id of type int64"),
    ({"status": 200, "body": "[{\"id\": 7, \"domain\": \"tru"},
     None),
])
def test_service_failures_are_the_commands_error_and_not_retried(svc, home, fault, error):
    svc.fault(route="domain_list", **fault)
    run = lumo(svc, home, "domain", "list")
    assert run.rc == 1
    assert run.records == []
    if error is not None:
        assert run.other == [error]
    else:
        assert len(run.other) == 1 and run.other[0].startswith("Error: json: ")
    assert len(svc.requests(route="domain_list")) == 1


def test_refused_connection_is_reported_with_method_and_address(svc, home):
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    address = f"http://127.0.0.1:{port}"
    run = lumo(svc, home, "domain", "list", env={"LUMO_ADDR": address})
    assert run.rc == 1
    assert run.other[0].startswith(f'Error: Get "{address}/v1/domains": ')


def test_https_service_is_verified_against_the_trusted_authority(home):
    with DevService(config=CONFIG, tls=True) as tls_svc:
        run = lumo(tls_svc, home, "domain", "list", env={"SSL_CERT_FILE": tls_svc.ca_file})
        assert (run.rc, run.records) == (0, [("info", "Nothing found")]), run.stderr
        run = lumo(tls_svc, home, "domain", "list", env={"SSL_CERT_FILE": "/etc/ssl/certs/ca-certificates.crt"})
        assert run.rc == 1
        assert run.other[0].startswith(f'Error: Get "{tls_svc.api}/v1/domains": SSL certificate problem')
        assert len(tls_svc.requests(route="domain_list")) == 1


# --- the interactive choice, through a real pseudo-terminal ---

class Terminal:
    """The program on the slave side of a pseudo-terminal; the test types on the master."""

    def __init__(self, svc, home, *args):
        self.master, self.slave = pty.openpty()
        fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
        self.mode_before = termios.tcgetattr(self.slave)
        env = base_env(svc, home)
        env["LUMO_API_KEY"] = KEY
        self.process = subprocess.Popen([LUMO, "--log-format", "json", *args], env=env, stdin=self.slave,
                                        stdout=self.slave, stderr=self.slave, start_new_session=True)
        self.output = b""

    def read_until(self, text, timeout=30):
        deadline = time.monotonic() + timeout
        while text.encode() not in self.output:
            remaining = deadline - time.monotonic()
            assert remaining > 0, f"no {text!r} in {self.output!r}"
            ready, _, _ = select.select([self.master], [], [], remaining)
            if ready:
                try:
                    self.output += os.read(self.master, 65536)
                except OSError:
                    break
        return self.output

    def type(self, keys):
        os.write(self.master, keys)

    def finish(self):
        rc = self.process.wait(timeout=60)
        while True:
            ready, _, _ = select.select([self.master], [], [], 0.2)
            if not ready:
                break
            try:
                chunk = os.read(self.master, 65536)
            except OSError:
                break
            if not chunk:
                break
            self.output += chunk
        mode_after = termios.tcgetattr(self.slave)
        os.close(self.master)
        os.close(self.slave)
        return rc, mode_after

    def messages(self):
        out = []
        for line in self.output.decode(errors="replace").split("\r\n"):
            start = line.find("{")
            if start >= 0:
                try:
                    out.append(json.loads(line[start:])["msg"])
                except ValueError:
                    pass
        return out


def test_prompt_lists_the_names_and_deletes_the_chosen_one(svc, home):
    for name in ("alpha", "beta", "gamma"):
        add(svc, home, name)
    term = Terminal(svc, home, "domain", "delete")
    shown = term.read_until("gamma").decode()
    assert "Choose a domain:" in shown
    assert shown.index("alpha") < shown.index("beta") < shown.index("gamma")
    term.type(b"j")
    term.type(b"\x1b[B")
    term.type(b"k")
    term.type(b"\r")
    rc, mode_after = term.finish()
    assert rc == 0, term.output
    assert "beta deleted" in term.messages()
    assert mode_after == term.mode_before
    assert names(svc, home) == ["alpha", "gamma"]


def test_ctrl_c_in_the_prompt_is_an_interrupt_and_restores_the_terminal(svc, home):
    add(svc, home, "alpha")
    term = Terminal(svc, home, "domain", "delete")
    term.read_until("alpha")
    term.type(b"\x03")
    rc, mode_after = term.finish()
    assert rc == 1
    assert b"Error: interrupt" in term.output
    assert mode_after == term.mode_before
    assert names(svc, home) == ["alpha"]


def test_terminating_the_prompt_restores_the_terminal(svc, home):
    add(svc, home, "alpha")
    term = Terminal(svc, home, "domain", "delete")
    term.read_until("alpha")
    raw = termios.tcgetattr(term.slave)
    assert raw[3] & termios.ECHO == 0
    term.process.send_signal(signal.SIGTERM)
    rc, mode_after = term.finish()
    assert rc == -signal.SIGTERM
    assert mode_after == term.mode_before
