"""The configuration file and the config commands."""
import os
import stat

import pytest


def test_check_without_file_creates_only_the_folder(lumo):
    r = lumo.run("config", "check", "--no-colors")
    assert r.returncode == 0
    assert f'msg="Valid configuration file at {lumo.default_config}"' in r.stderr
    folder = lumo.default_config.parent
    assert stat.S_IMODE(folder.stat().st_mode) == 0o700
    assert not lumo.default_config.exists()


def test_save_token_then_api_key_keeps_the_other_and_unknown_keys(lumo):
    r = lumo.run("config", "save-token", "t0k")
    assert r.returncode == 0 and "Token saved" in r.stderr
    assert lumo.default_config.read_text() == 'version: "1"\ntoken: t0k\napiKey: ""\n'
    assert stat.S_IMODE(lumo.default_config.stat().st_mode) == 0o600

    with lumo.default_config.open("a") as f:
        f.write("extra: kept?\n")
    r = lumo.run("config", "save-api-key", "k3y")
    assert r.returncode == 0 and "Api key saved" in r.stderr
    assert lumo.default_config.read_text() == 'version: "1"\ntoken: t0k\napiKey: k3y\nextra: kept?\n'


@pytest.mark.parametrize("value", ["a:b", "x #y", '"q"', " lead", "trail ", "ключ", "yes", "null", "1", "~", ""])
def test_saved_values_read_back_exactly(lumo, tmp_path, value):
    path = tmp_path / "c.yml"
    assert lumo.run("config", "save-token", value, "--config", str(path)).returncode == 0
    assert lumo.run("config", "save-api-key", "k", "--config", str(path)).returncode == 0
    import yaml  # an independent reader must see the same text
    assert yaml.safe_load(path.read_text()) == {"version": "1", "token": value, "apiKey": "k"}


def test_config_option_and_variable(lumo, tmp_path):
    by_env = tmp_path / "env.yml"
    by_opt = tmp_path / "opt.yml"
    r = lumo.run("config", "save-token", "e", env={"LUMO_CONFIG": str(by_env)})
    assert r.returncode == 0 and by_env.exists()
    r = lumo.run("config", "save-token", "o", "--config", str(by_opt), env={"LUMO_CONFIG": str(by_env)})
    assert r.returncode == 0 and "token: o" in by_opt.read_text() and "token: e" in by_env.read_text()
    assert not (lumo.home / ".config").exists()


@pytest.mark.parametrize("content, fragment", [
    ("token: [unclosed\n", "Failed to load configuration: yaml: line "),
    ("- a\n- b\n", "Failed to load configuration: yaml: line 1: cannot read a list as the configuration mapping"),
    ("token:\n  a: b\n", 'Failed to load configuration: yaml: line 2: cannot read a mapping as text for key \\"token\\"'),
])
def test_broken_file_is_fatal_and_untouched(lumo, tmp_path, content, fragment):
    path = tmp_path / "broken.yml"
    path.write_text(content)
    for args in (["config", "check"], ["config", "save-token", "x"]):
        r = lumo.run(*args, "--config", str(path), "--no-colors")
        assert r.returncode == 1
        assert "level=fatal" in r.stderr and fragment in r.stderr, r.stderr
    assert path.read_text() == content


def test_folder_and_unreadable_file(lumo, tmp_path):
    r = lumo.run("config", "check", "--config", str(tmp_path), "--no-colors")
    assert r.returncode == 1 and f"Failed to load configuration: read {tmp_path}: is a directory" in r.stderr
    path = tmp_path / "locked.yml"
    path.write_text("token: x\n")
    path.chmod(0)
    if os.geteuid() != 0:
        r = lumo.run("config", "check", "--config", str(path), "--no-colors")
        assert r.returncode == 1 and "permission denied" in r.stderr


def test_null_document_reads_as_empty(lumo, tmp_path):
    path = tmp_path / "null.yml"
    path.write_text("~\n")
    assert lumo.run("config", "check", "--config", str(path)).returncode == 0
    assert lumo.run("config", "save-token", "t", "--config", str(path)).returncode == 0
    assert path.read_text() == 'version: "1"\ntoken: t\napiKey: ""\n'


def test_no_default_path_is_fatal(lumo, tmp_path):
    blocked = tmp_path / "file"
    blocked.write_text("")
    r = lumo.run("config", "check", "--no-colors",
                 env={"XDG_CONFIG_HOME": str(blocked), "XDG_CONFIG_DIRS": str(blocked / "x")})
    assert r.returncode == 1
    assert (f"Failed to get config path: could not create any of the following paths: "
            f"{blocked}/lumo, {blocked}/x/lumo") in r.stderr
