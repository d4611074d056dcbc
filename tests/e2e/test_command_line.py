"""The command line does what it says: only the words before the first positional argument choose
the command, `help PATH` only prints help, and "--option=" gives an option the empty value.

Every case runs build/lumo against the development service; its journal shows which API calls a
run made, and the configuration file shows what it saved."""
import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

SOURCE_DIR = os.environ.get("LUMO_SOURCE_DIR", str(Path(__file__).resolve().parents[2]))
sys.path.insert(0, SOURCE_DIR)

from devservice.testing import DevService  # noqa: E402

LUMO = os.environ.get("LUMO_BIN", os.path.join(SOURCE_DIR, "build", "lumo"))
KEY = "alice-key"
TOKEN = "alice-token"

# Every command name and alias of the tree, as the README lists them. A reservation named
# after each exists, so a run that mistakes one for a command shows in the journal.
WORDS = ["tcp", "http", "start", "config", "check", "save-api-key", "save-token", "domain", "reserve", "add",
         "delete", "del", "clear", "list", "ls", "version", "completion", "help"]
DOMAINS = [{"id": 100 + i, "domain": word, "type": "static", "location": "ru"} for i, word in enumerate(WORDS)]
CONFIG = {"locations": ["ru"], "cookies": False,
          "users": [{"id": 7, "name": "alice", "api_keys": [KEY], "tokens": [TOKEN], "domains": DOMAINS}]}


@pytest.fixture(scope="module")
def service():
    with DevService(config=CONFIG) as svc:
        yield svc


class Outcome:
    def __init__(self, completed, svc, config_file):
        self.rc = completed.returncode
        self.stdout = completed.stdout
        self.stderr = completed.stderr
        self.calls = [(r["method"], r["path"]) for r in svc.requests()]
        self.bodies = [r["body"] for r in svc.requests()]
        self.config = config_file.read_text() if config_file.exists() else None
        self.config_path = config_file

    def comparable(self):
        stderr = re.sub(r'time="[^"]*" ', "", self.stderr)
        return self.rc, self.stdout, stderr, self.calls, self.bodies, self.config


class Runner:
    def __init__(self, svc, home):
        self.svc = svc
        self.home = home
        self.config_file = home / "lumo.yml"
        self.default_config = home / "xdg" / "lumo" / "lumo.yml"
        self._help = {}  # the help of each command path: it does not change between runs

    def env(self, extra=None):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(self.home),
               "XDG_CONFIG_HOME": str(self.home / "xdg"), "XDG_CONFIG_DIRS": str(self.home / "etc-xdg"),
               "LUMO_ADDR": self.svc.api, "LUMO_CONFIG": str(self.config_file), "RETRY_MAX": "0"}
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        env.update(extra or {})
        return env

    def run(self, *args, env=None, config_file=None, config_text=None):
        """One run from a fresh service state and configuration; returns what it did."""
        self.svc.reset()
        for path in (self.config_file, self.default_config):
            path.unlink(missing_ok=True)
        if config_text is not None:
            for path in (self.config_file, self.default_config):
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_text(config_text)
        completed = subprocess.run([LUMO, *args, "--no-colors"], env=self.env(env), capture_output=True, text=True,
                                   stdin=subprocess.DEVNULL, timeout=120)
        return Outcome(completed, self.svc, config_file or self.config_file)

    def help(self, *path):
        if path not in self._help:
            completed = subprocess.run([LUMO, *path, "--help"], env=self.env(), capture_output=True, text=True,
                                       timeout=60)
            assert completed.returncode == 0, completed.stderr
            self._help[path] = completed.stdout
        return self._help[path]


@pytest.fixture
def runner(service, tmp_path):
    return Runner(service, tmp_path)


def command_paths(runner, path=()):
    """Every command path that help lists, with the aliases of each."""
    text = runner.help(*path)
    aliases = re.search(r"^Aliases:\n  (.+)$", text, re.M)
    yield path, aliases.group(1).split(", ") if aliases else [path[-1]] if path else []
    if "Available Commands:" in text:
        block = text.split("Available Commands:")[1].split("\n\n")[0]
        for name in re.findall(r"^  (\S+)\s", block, re.M):
            yield from command_paths(runner, path + (name,))


def value_options(help_text):
    """The options that take a value, from the Flags and Global Flags of a help text."""
    return re.findall(r"^\s+(?:-\w, )?--([\w-]+) (?:string|strings|int)\s", help_text, re.M)


DOMAIN_IDS = {d["domain"]: d["id"] for d in DOMAINS}
LIST = ("GET", "/v1/domains")


def delete(name):
    return ("DELETE", f"/v1/domains/{DOMAIN_IDS[name]}")


# What each command does with one positional argument (the word), as the README and the
# command's help say: nothing else may happen, no API call and no save beyond these.
def took_port(o, word):
    assert o.rc == 1 and "Failed to parse local address" in o.stderr, o.stderr
    assert (o.calls, o.config) == ([], None)


def named_no_tunnel(o, word):
    # No tunnels map in the file: the word is a tunnel name that is not there.
    assert o.rc == 1 and o.stderr.endswith(f'Error: no tunnel named "{word}" in {o.config_path}\n'), o.stderr
    assert (o.calls, o.config) == ([], None)


def group_help(path):
    def check(o, word, runner):
        assert (o.rc, o.stdout, o.calls, o.config) == (0, runner.help(*path), [], None), o.stderr
    return check


def checked(o, word):
    assert o.rc == 0 and "Valid configuration file at " in o.stderr, o.stderr
    assert (o.calls, o.config) == ([], None)


def saved(key):
    def check(o, word):
        values = {"token": '""', "apiKey": '""', key: word}
        assert (o.rc, o.calls) == (0, []), o.stderr
        assert o.config == f'version: "1"\ntoken: {values["token"]}\napiKey: {values["apiKey"]}\n'
    return check


def reserved(o, word):
    assert o.calls == [("POST", "/v1/domains")]
    assert json.loads(o.bodies[0]) == {"location": "ru", "subdomain": word}
    assert o.config is None


def deleted_the_named_one(o, word):
    assert (o.rc, o.calls, o.config) == (0, [LIST, delete(word)], None), o.stderr
    assert f"msg=\"{word} deleted\"" in o.stderr or f"msg={word} deleted" in o.stderr.replace('"', "")


def cleared_every_one(o, word):
    assert (o.rc, o.calls, o.config) == (0, [LIST] + [delete(w) for w in WORDS], None), o.stderr


def listed(o, word):
    assert (o.rc, o.calls, o.config) == (0, [LIST], None), o.stderr
    assert [m for m in re.findall(r"msg=(\S+)", o.stderr)] == WORDS


def version(o, word):
    assert (o.rc, o.stdout, o.calls, o.config) == (0, f"lumo version {o.stdout.split()[-1]}\n", [], None)
    assert re.fullmatch(r"lumo version \d+\.\d+\.\d+\S*\n", o.stdout)


def no_script(o, word):
    assert (o.rc, o.stdout, o.stderr, o.calls, o.config) == (0, "", "", [], None)


def help_of(runner):
    def check(o, word):
        assert (o.rc, o.calls, o.config) == (0, [], None), o.stderr
        if word in {"tcp", "http", "start", "config", "domain", "version", "completion", "help"}:
            assert o.stdout == runner.help(word)
        else:
            assert o.stdout == f"Unknown help topic [`{word}`]\n" + runner.help()
    return check


def expectations(runner):
    return {
        ("tcp",): took_port,
        ("http",): took_port,
        ("start",): named_no_tunnel,
        ("config",): group_help(("config",)),
        ("config", "check"): checked,
        ("config", "save-api-key"): saved("apiKey"),
        ("config", "save-token"): saved("token"),
        ("domain",): group_help(("domain",)),
        ("domain", "reserve"): reserved,
        ("domain", "delete"): deleted_the_named_one,
        ("domain", "clear"): cleared_every_one,
        ("domain", "list"): listed,
        ("version",): version,
        ("completion",): no_script,
        ("help",): help_of(runner),
    }


def test_the_table_covers_every_command_and_word(runner):
    paths = dict(command_paths(runner))
    assert set(paths) - {()} == set(expectations(runner))
    assert sorted(w for names in paths.values() for w in names) == sorted(WORDS)


def test_an_argument_that_spells_a_command_is_an_argument(runner):
    failures = []
    for path, expect in expectations(runner).items():
        children = {w for p, names in command_paths(runner, path) if len(p) == len(path) + 1 for w in names}
        for word in WORDS:
            if word in children:
                continue  # there the word is the name of a command
            o = runner.run(*path, word, env={"LUMO_API_KEY": KEY, "LUMO_TOKEN": TOKEN})
            try:
                if expect.__code__.co_argcount == 3:
                    expect(o, word, runner)
                else:
                    expect(o, word)
            except AssertionError as e:
                failures.append(f"lumo {' '.join(path)} {word}: {e}\n{o.stdout[:300]}{o.stderr[:600]}")
    assert not failures, "\n\n".join(failures)


def test_help_path_prints_that_help_and_runs_nothing(runner):
    failures = []
    for path, _ in command_paths(runner):
        text = runner.help(*path)
        children = set(re.findall(r"^  (\S+)\s", text.split("Available Commands:")[1].split("\n\n")[0], re.M)
                       if "Available Commands:" in text else [])
        for extra in ((), ("clear",), ("save-token", "X")):
            if extra and extra[0] in children:
                continue  # then it is another command path, which the loop reaches by itself
            if extra and children:
                expected = f"Unknown help topic [`{' '.join(path + extra)}`]\n" + text
            else:
                expected = text  # a command's arguments are not part of its path
            o = runner.run("help", *path, *extra, env={"LUMO_API_KEY": KEY, "LUMO_TOKEN": TOKEN})
            if (o.rc, o.stdout, o.calls, o.config) != (0, expected, [], None):
                failures.append(f"lumo help {' '.join(path + extra)}: {o.rc} {o.calls} {o.config}\n"
                                f"{o.stdout[:300]}{o.stderr[:300]}")
    assert not failures, "\n\n".join(failures)


# How each command is run for the "--option=" cases: its arguments, and what must follow.
def ran_check(o):
    return o.rc == 0 and "Valid configuration file at " in o.stderr


def needs_token(o):
    # The port was taken (no usage, no "port must be specified") and the token looked up.
    return o.rc == 1 and o.stderr.endswith('level=fatal msg="Lumo token must be specified"\n')


OPTION_CASES = {
    (): (["config", "check"], ran_check),
    ("tcp",): (["5432"], needs_token),
    ("http",): (["8080"], needs_token),
    ("start",): (["web"], lambda o: o.rc == 1 and 'Error: no tunnel named "web" in ' in o.stderr),
    ("config",): (["check"], ran_check),
    ("config", "check"): ([], ran_check),
    ("config", "save-api-key"): (["k-1"], lambda o: "apiKey: k-1\n" in (o.config or "")),
    ("config", "save-token"): (["t-1"], lambda o: "token: t-1\n" in (o.config or "")),
    ("domain",): (["list"], lambda o: o.calls == [LIST]),
    ("domain", "reserve"): (["fresh"], lambda o: o.calls == [("POST", "/v1/domains")]
                            and json.loads(o.bodies[0])["subdomain"] == "fresh"),
    ("domain", "delete"): (["list"], lambda o: o.calls == [LIST, delete("list")]),
    ("domain", "clear"): ([], lambda o: o.calls == [LIST] + [delete(w) for w in WORDS]),
    ("domain", "list"): ([], lambda o: o.calls == [LIST]),
    ("version",): ([], lambda o: o.stdout.startswith("lumo version ")),
    ("completion",): (["zsh"], lambda o: o.stdout.startswith("#compdef lumo")),
    ("help",): (["config"], lambda o: o.stdout.startswith("Configuration file operations")),
}


def test_an_empty_value_after_equals_never_takes_the_next_word(runner):
    paths = [p for p, _ in command_paths(runner)]
    assert set(paths) == set(OPTION_CASES)
    failures, tried = [], 0
    for path in paths:
        args, check = OPTION_CASES[path]
        for option in value_options(runner.help(*path)):
            # Right where the option is first accepted: globals before every command word.
            at = next(i for i in range(len(path) + 1) if option in value_options(runner.help(*path[:i])))
            config = runner.default_config if option == "config" else runner.config_file
            forms = []
            for spelled in ([f"--{option}="], [f"--{option}", ""]):
                forms.append(runner.run(*path[:at], *spelled, *path[at:], *args, config_file=config,
                                        config_text=f"apiKey: {KEY}\n"))
            tried += 1
            equals, spaced = forms
            line = f"lumo {' '.join(path[:at] + (f'--{option}=',) + path[at:] + tuple(args))}"
            if equals.comparable() != spaced.comparable():
                failures.append(f"{line}: differs from --{option} \"\":\n{equals.stderr}\n--\n{spaced.stderr}")
            elif not check(equals):
                failures.append(f"{line}: {equals.rc} {equals.calls}\n{equals.stdout[:200]}{equals.stderr}")
    assert tried >= 30
    assert not failures, "\n\n".join(failures)


@pytest.mark.parametrize("args, shown", [
    (["--log-level=", "config", "check"], "Valid configuration file at "),
    (["http", "--subdomain=", "8080"], "Lumo token must be specified"),
])
def test_the_cases_of_the_report(runner, args, shown):
    o = runner.run(*args)
    assert shown in o.stderr and "Error:" not in o.stderr, o.stderr


def test_a_token_after_an_empty_option_is_used_as_a_token_and_never_shown(runner):
    secret = "SECRET-3f9a61"
    o = runner.run("tcp", "--location=", "--token", secret, "5432")
    assert o.rc == 1
    assert secret not in o.stdout + o.stderr
    assert "level=fatal" in o.stderr
    # The service was asked with that token: the word after "--location=" was not its value.
    sent = [dict(r["headers"]) for r in runner.svc.requests()]
    assert sent and all(h.get("X-Lumo-User-Token") == secret for h in sent), sent
