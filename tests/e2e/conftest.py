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


@pytest.fixture
def lumo(tmp_path) -> Lumo:
    home = tmp_path / "home"
    home.mkdir()
    return Lumo(home)
