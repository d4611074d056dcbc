"""make install and make uninstall into a DESTDIR: the files each shell and man look in, a
stripped program whose debug information gdb finds beside it, a manual page that says what
--help says, and nothing left behind."""
import gzip
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import BIN, SOURCE_DIR

BUILD = Path(BIN).resolve().parent
pytestmark = pytest.mark.skipif(not (BUILD / "dist").is_dir() or os.environ.get("LUMO_SANITIZED") == "1",
                                reason="install rules are in the release tree only")


def install(action, destdir, prefix):
    return subprocess.run([str(SOURCE_DIR / "scripts" / "install-lumo"), action, str(BUILD), prefix],
                          env={**os.environ, "DESTDIR": str(destdir)}, capture_output=True, text=True, timeout=300)


def files_under(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file() or p.is_symlink())


def sections(path):
    out = subprocess.run(["readelf", "-S", "-W", str(path)], capture_output=True, text=True, check=True).stdout
    return set(re.findall(r"\]\s+(\.\S+)", out))


def build_id(path):
    out = subprocess.run(["readelf", "-n", str(path)], capture_output=True, text=True, check=True).stdout
    return re.search(r"Build ID: ([0-9a-f]+)", out).group(1)


def zsh_default_fpath():
    return subprocess.run(["zsh", "-f", "-c", "print -l $fpath"], capture_output=True, text=True,
                          check=True).stdout.split()


@pytest.mark.parametrize("prefix", ["/usr/local", "/usr"])
def test_install_puts_each_file_where_its_reader_looks_and_uninstall_removes_exactly_them(tmp_path, prefix):
    dest = tmp_path / "dest"
    # Someone else's page in a shared folder must survive the uninstall.
    other = dest / prefix.lstrip("/") / "share/man/man1/other.1"
    other.parent.mkdir(parents=True)
    other.write_text(".TH OTHER 1\n")

    r = install("install", dest, prefix)
    assert r.returncode == 0, r.stderr
    root = dest / prefix.lstrip("/")
    # zsh's own default search path decides which of its folders is right for this prefix.
    zsh_dir = next(d for d in zsh_default_fpath() if d.startswith(prefix + "/share/zsh/")
                   and not d.startswith(prefix + "/share/zsh/functions") and "vendor-functions" not in d)
    assert files_under(root) == sorted([
        "bin/lumo", "bin/.debug/lumo.debug", "share/man/man1/lumo.1.gz", "share/man/man1/other.1",
        "share/bash-completion/completions/lumo", zsh_dir[len(prefix) + 1:] + "/_lumo",
        "share/doc/lumo/copyright"])

    program = root / "bin/lumo"
    assert os.access(program, os.X_OK)
    version = subprocess.run([str(program), "version"], capture_output=True, text=True, timeout=30)
    assert version.returncode == 0 and version.stdout.startswith("lumo version "), version
    assert ".debug_info" not in sections(program) and ".symtab" not in sections(program)
    assert ".gnu_debuglink" in sections(program)
    debug = root / "bin/.debug/lumo.debug"
    assert ".debug_info" in sections(debug)
    assert build_id(debug) == build_id(program)
    assert program.stat().st_size < Path(BIN).stat().st_size / 4

    # bash-completion's own loader finds the script through the prefix's data folder.
    loaded = subprocess.run(
        ["bash", "--norc", "-c", "source /usr/share/bash-completion/bash_completion; "
         "__load_completion lumo && complete -p lumo"],
        env={"PATH": "/usr/bin:/bin", "HOME": str(tmp_path), "XDG_DATA_DIRS": str(root / "share")},
        capture_output=True, text=True, timeout=60)
    assert loaded.returncode == 0 and "lumo" in loaded.stdout, loaded
    assert (root / zsh_dir[len(prefix) + 1:] / "_lumo").read_text().startswith("#compdef lumo")

    r = install("uninstall", dest, prefix)
    assert r.returncode == 0, r.stderr
    assert files_under(dest) == [str(other.relative_to(dest))]
    assert not (root / "bin/.debug").exists() and not (root / "share/doc/lumo").exists()
    assert (root / "bin").is_dir()  # shared folders stay


def help_of(*words):
    r = subprocess.run([BIN, *words, "--help"], capture_output=True, text=True, timeout=30,
                       env={"HOME": "/nonexistent", "PATH": "/usr/bin:/bin"})
    assert r.returncode == 0, r.stderr
    return r.stdout


def commands_in_help(*words):
    text = help_of(*words)
    if "Available Commands:" not in text:
        return []
    block = text.split("Available Commands:")[1].split("\n\n")[0]
    return re.findall(r"^  (\S+)\s", block, re.M)


def test_manual_page_says_what_help_says(tmp_path):
    page = BUILD / "dist" / "lumo.1.gz"
    roff = gzip.decompress(page.read_bytes()).decode()
    # groff's own warnings: nothing in the page that it has to guess at.
    lint = subprocess.run(["groff", "-man", "-ww", "-z"], input=roff, capture_output=True, text=True, timeout=60)
    assert lint.returncode == 0 and lint.stderr == "", lint.stderr
    env = {"PATH": "/usr/bin:/bin", "MANWIDTH": "200", "LC_ALL": "C.UTF-8", "MAN_KEEP_FORMATTING": "0"}
    shown = subprocess.run(["man", "-l", str(page)], capture_output=True, text=True, timeout=60, env=env).stdout
    shown = re.sub(r".\x08", "", shown)
    shown = re.sub(r"\s+", " ", shown)

    # Every command reachable from --help, each with its usage line and every option its help lists.
    pending, seen = [()], 0
    while pending:
        words = pending.pop()
        for child in commands_in_help(*words):
            if child != "help":
                pending.append(words + (child,))
        text = help_of(*words)
        usage = re.search(r"Usage:\n  (.+)\n", text).group(1)
        if words and "[command]" not in usage:
            assert usage in shown, f"{usage!r} is not in the manual page"
        for option in re.findall(r"^\s+(?:-\w, )?(--[\w-]+)", text, re.M):
            assert option in shown, f"{option} of {' '.join(words) or 'lumo'} is not in the manual page"
        for line in text.split("\n\n")[0].split("\n"):
            assert " ".join(line.split()) in shown, f"{line!r} is not in the manual page"
        seen += 1
    assert seen >= 8
