"""Shared fixtures: the built program and an isolated environment for each test."""
import os
import subprocess
from pathlib import Path

import pytest

BIN = os.environ.get("LUMO_BIN") or str(Path(__file__).resolve().parents[2] / "build" / "lumo")
SOURCE_DIR = Path(os.environ.get("LUMO_SOURCE_DIR") or Path(__file__).resolve().parents[2])


class Lumo:
    """Runs the program as a user would, with HOME and the XDG folders inside a temp dir."""

    def __init__(self, home: Path):
        self.bin = BIN
        self.home = home
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("LUMO_", "XDG_")) and k not in ("RETRY_MAX", "PROFILER_PORT", "NO_COLOR")}
        self.env.update(HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"), XDG_CONFIG_DIRS=str(home / "etc-xdg"))

    @property
    def default_config(self) -> Path:
        return self.home / ".config" / "lumo" / "lumo.yml"

    def run(self, *args, env=None, timeout=60, input=None):
        full_env = dict(self.env)
        full_env.update(env or {})
        return subprocess.run([self.bin, *args], env=full_env, capture_output=True, text=True,
                              timeout=timeout, input=input, stdin=None if input is not None else subprocess.DEVNULL)


def pytest_configure(config):
    config.addinivalue_line("markers", "peer(available, reason): the test needs a real peer (sshd, zsh, a browser); "
                            "where it cannot run the test skips, and under CI=true it fails")


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_setup(item):
    for mark in item.iter_markers("peer"):
        available, reason = mark.args
        if not available:
            if os.environ.get("CI") == "true":
                pytest.fail(f"CI=true, yet this test cannot run its peer: {reason}", pytrace=False)
            pytest.skip(reason)


@pytest.fixture
def lumo(tmp_path) -> Lumo:
    home = tmp_path / "home"
    home.mkdir()
    return Lumo(home)
