"""Completion scripts loaded into real shells: bash with bash-completion, and zsh."""
import os
import pty
import re
import select
import shlex
import shutil
import subprocess
import time

import pytest

BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"


@pytest.fixture
def shell_env(lumo, tmp_path):
    """An environment whose PATH finds the program as "lumo"."""
    bindir = tmp_path / "bin"
    bindir.mkdir()
    (bindir / "lumo").symlink_to(os.path.abspath(lumo.bin))
    env = dict(lumo.env)
    env["PATH"] = f"{bindir}:{env.get('PATH', '/usr/bin:/bin')}"
    return env


def root_commands(lumo):
    block = lumo.run("--help").stdout.split("Available Commands:")[1].split("\n\n")[0]
    return re.findall(r"^  (\S+)\s", block, re.M)


def bash_complete(env, line, words=None):
    """Completion candidates for the words of line, the last one being completed. words, when
    given, are the words as bash splits the line (quotes kept, "=" a word of its own)."""
    words = words or line.split(" ")
    script = f"""
source {BASH_COMPLETION}
source <(lumo completion bash)
fn=$(complete -p lumo | sed -E 's/.* -F ([^ ]+) .*/\\1/')
COMP_WORDS=({' '.join(shlex.quote(w) for w in words)})
COMP_CWORD={len(words) - 1}
COMP_LINE={shlex.quote(line)}
COMP_POINT={len(line)}
"$fn" lumo "${{COMP_WORDS[COMP_CWORD]}}" "${{COMP_WORDS[COMP_CWORD-1]}}"
printf '%s\\n' "${{COMPREPLY[@]}}"
"""
    r = subprocess.run(["bash", "--norc", "-c", script], env=env, capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    return sorted(filter(None, r.stdout.split("\n")))


def test_bash_completes_commands_subcommands_and_options(lumo, shell_env):
    assert os.path.exists(BASH_COMPLETION)
    commands = root_commands(lumo)
    assert bash_complete(shell_env, "lumo ") == sorted(commands)
    assert bash_complete(shell_env, "lumo co") == ["completion", "config"]
    assert bash_complete(shell_env, "lumo config save-") == ["save-api-key", "save-token"]
    assert bash_complete(shell_env, "lumo completion ") == ["bash", "zsh"]
    assert bash_complete(shell_env, "lumo --no") == ["--no-colors"]
    # Options of the command itself and the inherited ones; skipping an option's value.
    assert bash_complete(shell_env, "lumo --log-level debug config check --") == [
        "--config", "--help", "--log-format", "--log-level", "--no-colors"]
    assert bash_complete(shell_env, "lumo --config /tmp/x con") == ["config"]


# As on the command line, the first word that names no command is an argument, and so is every
# word after it: no command name is offered there, nor after "--". Options still are.
AFTER_AN_ARGUMENT = ["lumo domain bogus re", "lumo bogus con", "lumo completion bash z", "lumo -- con"]


def test_bash_offers_no_command_after_an_argument(lumo, shell_env):
    assert bash_complete(shell_env, "lumo domain re") == ["reserve"]
    for line in AFTER_AN_ARGUMENT:
        assert bash_complete(shell_env, line) == [], line
    assert bash_complete(shell_env, "lumo domain bogus ") == []
    assert bash_complete(shell_env, "lumo domain bogus --he") == ["--help"]


def test_bash_completes_files_after_an_option_with_a_value(lumo, shell_env, tmp_path):
    (tmp_path / "mine.yml").write_text("")
    assert bash_complete(shell_env, f"lumo --config {tmp_path}/mi") == [f"{tmp_path}/mine.yml"]


def run_zsh_lines(env, lines, timeout=20):
    """Types lines into an interactive zsh on a pseudo-terminal and returns everything it printed."""
    pid, fd = pty.fork()
    if pid == 0:
        os.execvpe("zsh", ["zsh", "-f", "-i"], env)
    out = b""
    try:
        setup = "bindkey -e && autoload -U compinit && compinit -u && source <(lumo completion zsh) && echo READY\n"
        os.write(fd, setup.encode())
        deadline = time.time() + timeout
        while b"READY\r\n" not in out and time.time() < deadline:
            if select.select([fd], [], [], 0.2)[0]:
                out += os.read(fd, 65536)
        # Each line is followed by a marker command, and the next line is typed only once the
        # marker's output is back: the shell has finished with the line before it. (The echo of
        # the typed command reads "$((100+i))", so only the output holds the number.)
        for i, line in enumerate(lines):
            os.write(fd, line.encode())
            os.write(fd, f"echo MARK-$((100+{i}))\n".encode())
            mark = f"MARK-{100 + i}\r\n".encode()
            while mark not in out and time.time() < deadline:
                if select.select([fd], [], [], 0.2)[0]:
                    out += os.read(fd, 65536)
            assert mark in out, f"the shell never finished line {i}: {out!r}"
        os.write(fd, b"exit\n")
        while time.time() < deadline:
            if select.select([fd], [], [], 0.2)[0]:
                try:
                    chunk = os.read(fd, 65536)
                except OSError:
                    break
                if not chunk:
                    break
                out += chunk
    finally:
        try:
            os.kill(pid, 9)
        except ProcessLookupError:
            pass
        os.waitpid(pid, 0)
    return out.decode(errors="replace")


@pytest.mark.peer(shutil.which("zsh") is not None, "zsh is installed by scripts/install-deps")
def test_zsh_completes_commands_subcommands_and_options(shell_env, tmp_path):
    target = tmp_path / "z.yml"
    out = run_zsh_lines(shell_env, [
        # Each line only runs correctly when the Tab completed the word before it.
        "lumo vers\t\n",
        f"lumo config save-t\t zsh-token --config {target}\n",
        "lumo version --no-c\t\n",
    ])
    assert out.count("lumo version 0.8.14") >= 2, out
    assert "unknown flag" not in out, out
    assert target.read_text() == 'version: "1"\ntoken: zsh-token\napiKey: ""\n'


@pytest.mark.peer(shutil.which("zsh") is not None, "zsh is installed by scripts/install-deps")
def test_zsh_offers_no_command_after_an_argument(shell_env):
    # After the Tab, Ctrl-A and "echo " turn the line into one that prints what completion made
    # of it: a word completed shows whole, a word left alone as typed.
    lines = ["lumo domain re"] + AFTER_AN_ARGUMENT
    out = run_zsh_lines(shell_env, [line + "\t\x01echo \n" for line in lines])
    # Only echo's output: the terminal's echo of the typed keys holds the Tab and the Ctrl-A.
    printed = re.findall(r"\r\n(lumo [\w -]*)\r\n", out)
    assert printed == ["lumo domain reserve"] + AFTER_AN_ARGUMENT, out
