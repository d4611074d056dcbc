"""The command shell: help, errors, options, logging set-up and version."""
import json
import re

import pytest

ESC = "\x1b["


def test_no_command_shows_sorted_help(lumo):
    r = lumo.run()
    assert r.returncode == 0
    listed = re.findall(r"^  (\S+)\s{2,}", r.stdout.split("Available Commands:")[1].split("\n\n")[0], re.M)
    assert listed == sorted(listed)
    assert {"completion", "config", "help", "version"} <= set(listed)
    assert "  lumo http 8080\n  lumo tcp 5432" in r.stdout


def test_version_ignores_logging_options(lumo):
    for args in (["version"], ["version", "--log-level=bogus", "extra"], ["--log-format", "json", "version"]):
        r = lumo.run(*args)
        assert (r.returncode, r.stdout, r.stderr) == (0, "lumo version 0.8.14\n", "")


def walk_commands(lumo, path=()):
    """Every command path reachable from the root's help."""
    r = lumo.run(*path, "--help")
    assert r.returncode == 0, r.stderr
    yield path, r.stdout
    if "Available Commands:" in r.stdout:
        block = r.stdout.split("Available Commands:")[1].split("\n\n")[0]
        for name in re.findall(r"^  (\S+)\s", block, re.M):
            if name != "help":
                yield from walk_commands(lumo, path + (name,))


def test_every_command_has_help_for_its_name(lumo):
    seen = 0
    for path, text in walk_commands(lumo):
        name = path[-1] if path else "lumo"
        assert re.search(rf"^  -h, --help\s+Help for {re.escape(name)}$", text, re.M), text
        short = lumo.run(*path, "-h")
        assert (short.returncode, short.stdout) == (0, text)
        seen += 1
    assert seen >= 7
    assert "help for help" in lumo.run("help", "--help").stdout


def test_help_command_shows_a_commands_help(lumo):
    assert lumo.run("help", "config").stdout == lumo.run("config", "--help").stdout
    # Below the root an unknown word is a request for the group's help.
    r = lumo.run("config", "bogus")
    assert (r.returncode, r.stdout) == (0, lumo.run("config", "--help").stdout)


@pytest.mark.parametrize("args, message, usage_hint", [
    (["bogus"], 'Error: unknown command "bogus" for "lumo"\n', "Run 'lumo --help' for usage.\n"),
    (["version", "--bogus"], "Error: unknown flag: --bogus\n", ""),
    (["config", "save-token"], "Error: token must be specified\n", ""),
    (["config", "save-api-key"], "Error: api key must be specified\n", ""),
])
def test_errors_exit_one_without_usage(lumo, args, message, usage_hint):
    r = lumo.run(*args, "--no-colors")
    assert r.returncode == 1
    assert r.stderr.endswith(message + usage_hint)
    assert "Usage:" not in r.stdout + r.stderr


def test_bad_level_is_fatal_in_the_chosen_layout(lumo):
    r = lumo.run("config", "check", "--log-level=bogus", "--log-format=json")
    assert r.returncode == 1
    record = json.loads(r.stderr)
    assert list(record) == ["level", "msg", "time"]
    assert (record["level"], record["msg"]) == ("fatal", 'Failed to parse level: not a valid log level: "bogus"')
    assert not lumo.default_config.parent.exists()


def test_layouts_and_colours(lumo):
    coloured = lumo.run("config", "check").stderr
    assert coloured.startswith(ESC + "36mINFO" + ESC + "0m[0000] Valid configuration file at ")
    plain = lumo.run("config", "check", "--no-colors").stderr
    assert ESC not in plain
    assert re.fullmatch(r'time="[^"]+" level=info msg="Valid configuration file at [^"]+"\n', plain)
    upper = lumo.run("config", "check", "--log-format", "JSON", "--no-colors=true").stderr
    assert upper.startswith("time=")
    recolored = lumo.run("config", "check", "--no-colors", "--no-colors=false").stderr
    assert ESC in recolored


@pytest.mark.parametrize("env, args, shown", [
    ({}, [], True),
    ({"LUMO_LOG_LEVEL": "error"}, [], False),
    ({"LUMO_LOG_LEVEL": "error"}, ["--log-level", "info"], True),
    ({"LUMO_LOG_LEVEL": ""}, [], True),            # empty keeps info
    ({}, ["--log-level=WARNING"], False),
    ({"LUMO_LOG_FORMAT": "json"}, ["--log-level", "info"], True),
])
def test_level_sources(lumo, env, args, shown):
    r = lumo.run("config", "check", *args, env=env)
    assert r.returncode == 0
    assert ("Valid configuration file" in r.stderr) == shown


def test_options_before_and_after_positionals(lumo):
    before = lumo.run("--no-colors", "config", "save-token", "tok")
    after = lumo.run("config", "save-token", "tok2", "--no-colors", "ignored-extra")
    assert before.returncode == after.returncode == 0
    assert "Token saved" in after.stderr and ESC not in after.stderr
    assert "token: tok2\n" in lumo.default_config.read_text()
