"""lumo start: several tunnels of the configuration file in one process, against the
development service; `config check` on the tunnels map, saves keeping it, completion of names."""
import json
import os
import re
import shlex
import shutil
import signal
import urllib.request

import pytest
import yaml
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from browser_support import chromium, needs_chromium
from browser_page import list_lines, open_page, shot, wait_text
from driver_support import Backend
from test_completion import bash_complete, run_zsh_lines, shell_env  # noqa: F401 (fixture)
from test_http import backend  # noqa: F401 (fixture)
from test_tcp import echo  # noqa: F401 (fixture)
from tunnel_helpers import DevService, LumoProcess, exchange, public_address


@pytest.fixture
def site(tmp_path):
    folder = tmp_path / "site"
    folder.mkdir()
    (folder / "index.html").write_text("<h1>the site</h1>")
    return folder


def write_config(path, tunnels, **others):
    path.write_text(yaml.safe_dump({**others, "tunnels": tunnels}, sort_keys=False))
    return path


@pytest.fixture
def run_start(lumo, tmp_path):
    started = []

    def start(svc, *args, config):
        p = LumoProcess(lumo, ["start", *args, "--no-colors", "--config", str(config)],
                        env={"LUMO_ADDR": svc.api, "LUMO_TOKEN": svc.token})
        started.append(p)
        return p

    yield start
    for p in started:
        p.kill()


def get(url, timeout=20):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.status, r.read()


def forwarding(p, name, start=0):
    """The public host and port of tunnel name's forwarding line."""
    index, line = p.wait_for(r"\[%s\] Forwarding " % re.escape(name), start=start)
    return index, public_address(line)


def inspector_url(p):
    _, line = p.wait_for(r"Web Interface: http://127\.0\.0\.1:\d+")
    return re.search(r"(http://127\.0\.0\.1:\d+)", line).group(1)


def test_all_tunnels_run_in_one_process_and_carry_traffic(lumo, run_start, tmp_path, backend, echo, site):
    config = write_config(tmp_path / "lumo.yml", {
        "web": {"proto": "http", "addr": str(backend)},
        "site": {"proto": "http", "file-server": str(site)},
        "db": {"proto": "tcp", "addr": f"127.0.0.1:{echo.port}"},
    })
    with DevService() as svc:
        p = run_start(svc, "--all", config=config)
        _, (host, web_port) = forwarding(p, "web")
        _, (_, site_port) = forwarding(p, "site")
        _, (_, db_port) = forwarding(p, "db")
        assert len({web_port, site_port, db_port}) == 3
        assert p.text().count("Welcome to Lumo") == 1 and p.text().count("Account: ") == 1

        status, body = get(f"http://{host}:{web_port}/through-web")
        assert status == 200 and json.loads(body)["target"] == "/through-web"
        status, body = get(f"http://{host}:{site_port}/")
        assert status == 200 and body == b"<h1>the site</h1>"
        payload = os.urandom(256 * 1024)
        assert exchange(("127.0.0.1", db_port), payload) == payload
        p.wait_for(r"\[web\] GET /through-web")
        p.wait_for(r"\[site\] GET / ")

        # One inspector for both HTTP tunnels: every entry names its tunnel, the status each tunnel.
        inspector = inspector_url(p)
        assert p.text().count("Web Interface: ") == 1
        _, history = get(inspector + "/v1/history")
        entries = json.loads(history)
        assert sorted(e["tunnel"] for e in entries) == ["site", "web"]
        assert all(list(e)[-1] == "tunnel" for e in entries)
        _, status_body = get(inspector + "/v1/status")
        state = json.loads(status_body)
        assert state["connected"] is True and state["address"].endswith(f":{web_port}")
        assert [(t["name"], t["connected"]) for t in state["tunnels"]] == [
            ("web", True), ("site", True), ("db", True)]

        assert p.stop(signal.SIGINT) == 0
        assert p.text().splitlines()[-1].endswith('msg=Bye')
        assert p.text().count("Bye") == 1


def post_json(url, body):
    request = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json", "X-Lumo-Inspector": "1"})
    with urllib.request.urlopen(request, timeout=60) as r:
        return r.status, json.loads(r.read())


def test_one_inspector_shows_replays_and_counts_each_http_tunnel(lumo, run_start, tmp_path, echo):
    web, api = Backend(), Backend()
    config = write_config(tmp_path / "lumo.yml", {
        "web": {"proto": "http", "addr": web.address},
        "db": {"proto": "tcp", "addr": f"127.0.0.1:{echo.port}"},
        "api": {"proto": "http", "addr": api.address, "request-header": ["X-Which: api"]},
    })
    try:
        with DevService() as svc:
            p = run_start(svc, "--all", config=config)
            _, (host, web_port) = forwarding(p, "web")
            _, (_, api_port) = forwarding(p, "api")
            forwarding(p, "db")
            inspector = inspector_url(p)
            for port, path in ((web_port, "/to-web"), (api_port, "/to-api"), (api_port, "/to-api-again")):
                assert get(f"http://{host}:{port}{path}")[0] == 200
            p.wait_for(r"\[api\] GET /to-api-again")
            assert [s[0] for s in web.seen] == ["/to-web"]
            assert [s[0] for s in api.seen] == ["/to-api", "/to-api-again"]

            # The figures of all, then each inspected tunnel's own (the TCP one has none).
            metrics = json.loads(get(inspector + "/v1/metrics")[1])
            assert list(metrics) == ["tunnel", "requests", "bytes_in", "bytes_out", "open_connections", "tunnels"]
            assert metrics["requests"]["total"] == 3
            assert metrics["tunnel"]["connected"] is True and metrics["tunnel"]["address"].endswith(f":{web_port}")
            assert [(t["name"], t["requests"]["total"], t["tunnel"]["connected"]) for t in metrics["tunnels"]] == [
                ("web", 1, True), ("api", 2, True)]
            assert metrics["tunnels"][1]["tunnel"]["address"].endswith(f":{api_port}")
            assert metrics["tunnels"][1]["tunnel"]["connected_since"] is not None
            prometheus = get(inspector + "/metrics")[1].decode()
            assert 'lumo_http_requests_total 3\n' in prometheus
            assert 'lumo_tunnel_http_requests_total{tunnel="api"} 2\n' in prometheus

            # Settings: the first HTTP tunnel's keys as with one tunnel, then every HTTP tunnel's.
            settings = json.loads(get(inspector + "/v1/settings")[1])
            assert settings["request_headers"] is None
            # The value keeps the blank after the colon, as `lumo http` stores it.
            assert [(t["name"], t["request_headers"]) for t in settings["tunnels"]] == [
                ("web", None), ("api", {"X-Which": " api"})]
            assert list(settings["tunnels"][1])[1:] == list(settings)[:-1]

            # A replay goes to the local service of the entry's own tunnel, through its front.
            entries = json.loads(get(inspector + "/v1/history")[1])
            of_api = next(e for e in entries if e["request"]["path"] == "/to-api")
            of_web = next(e for e in entries if e["request"]["path"] == "/to-web")
            status, again = post_json(f"{inspector}/v1/history/{of_api['id']}/replay",
                                      {"path": "/replayed-api", "headers": {"X-Edited": ["yes"]}})
            assert status == 200
            assert (again["tunnel"], again["replay_of"], again["request"]["path"]) == ("api", of_api["id"],
                                                                                      "/replayed-api")
            path, headers = api.seen[-1]
            assert (path, headers["x-edited"], headers["x-which"]) == ("/replayed-api", "yes", "api")
            status, again = post_json(f"{inspector}/v1/history/{of_web['id']}/replay", {})
            assert status == 200 and again["tunnel"] == "web" and web.seen[-1][0] == "/to-web"
            assert [s[0] for s in web.seen] == ["/to-web", "/to-web"]
            assert [s[0] for s in api.seen] == ["/to-api", "/to-api-again", "/replayed-api"]
            metrics = json.loads(get(inspector + "/v1/metrics")[1])
            assert [(t["name"], t["requests"]["total"]) for t in metrics["tunnels"]] == [("web", 2), ("api", 3)]
            assert metrics["requests"]["total"] == 5
            assert p.stop(signal.SIGINT) == 0
    finally:
        web.shutdown()
        api.shutdown()


@needs_chromium
def test_the_status_view_shows_each_tunnel_and_the_list_names_it(lumo, run_start, tmp_path):
    web, api = Backend(), Backend()
    config = write_config(tmp_path / "lumo.yml", {
        "web": {"proto": "http", "addr": web.address},
        "api": {"proto": "http", "addr": api.address},
    })
    try:
        with DevService() as svc, chromium() as b:
            p = run_start(svc, "--all", config=config)
            _, (host, web_port) = forwarding(p, "web")
            _, (_, api_port) = forwarding(p, "api")
            inspector = inspector_url(p)
            open_page(b, inspector + "/#!/status")
            wait_text(b, "Tunnels")

            def column(cls):
                return [td.text for td in b.find_elements(By.CSS_SELECTOR, "tr.tunnel-row td." + cls)]

            assert column("name") == ["web", "api"]
            assert column("total") == ["0", "0"]
            WebDriverWait(b, 15).until(lambda _: column("connected") == ["есть", "есть"])
            rows = b.find_elements(By.CSS_SELECTOR, "tr.tunnel-row")
            assert column("address")[1].endswith(f":{api_port}")
            for _ in range(2):
                assert get(f"http://{host}:{api_port}/hello-api")[0] == 200
            assert get(f"http://{host}:{web_port}/hello-web")[0] == 200
            # The view reads the figures again by itself.
            WebDriverWait(b, 15).until(lambda _: column("total") == ["1", "2"])
            # Figures change in place: the rows a reader is looking at stay where they are.
            assert [row.find_element(By.CSS_SELECTOR, "td.total").text for row in rows] == ["1", "2"]
            assert b.find_element(By.CSS_SELECTOR, "td.requests-total").text == "3"
            shot(b, "start-status.png")

            open_page(b, inspector + "/#!/")
            WebDriverWait(b, 15).until(lambda _: len(list_lines(b)) == 3)
            named = sorted((line.split(" ")[1], note.split("]")[0] + "]") for line, note in list_lines(b))
            assert named == [("/hello-api", "[api]"), ("/hello-api", "[api]"), ("/hello-web", "[web]")]
            shot(b, "start-list.png")
            assert p.stop(signal.SIGINT) == 0
    finally:
        web.shutdown()
        api.shutdown()


def test_start_by_name_starts_only_those(lumo, run_start, tmp_path, echo):
    config = write_config(tmp_path / "lumo.yml", {
        "one": {"proto": "tcp", "addr": str(echo.port)},
        "two": {"proto": "tcp", "addr": str(echo.port)},
        "three": {"proto": "tcp", "addr": str(echo.port)},
    })
    with DevService() as svc:
        p = run_start(svc, "three", "one", "three", config=config)
        forwarding(p, "three")
        forwarding(p, "one")
        assert exchange(("127.0.0.1", forwarding(p, "one")[1][1]), b"ping") == b"ping"
        assert len(svc.sessions()) == 2
        assert "[two]" not in p.text()
        assert p.stop(signal.SIGTERM) == 0


def test_a_refused_tunnel_ends_alone_and_the_last_one_ends_the_process(lumo, run_start, tmp_path, echo):
    users = [
        {"id": 1, "name": "me", "tokens": ["my-token"], "api_keys": ["my-key"]},
        {"id": 2, "name": "other", "tokens": ["other-token"], "api_keys": ["other-key"],
         "domains": [{"id": 5, "domain": "taken", "type": "static", "location": "ru"}]},
    ]
    config = write_config(tmp_path / "lumo.yml", {
        "web": {"proto": "http", "addr": "9", "subdomain": "taken"},
        "db": {"proto": "tcp", "addr": str(echo.port)},
    })
    with DevService(config={"users": users}) as svc:
        p = run_start(svc, "--all", config=config)
        p.wait_for(r"\[web\] Tunnel ended: Failed to get connection settings: Conflict: subdomain taken is reserved"
                   r" by another user")
        _, (_, db_port) = forwarding(p, "db")
        assert exchange(("127.0.0.1", db_port), b"still here") == b"still here"
        assert p.proc.poll() is None
        assert len(svc.requests(route="connect")) == 2, "a refused tunnel is not tried again"
        assert p.stop(signal.SIGINT) == 0

        # Every tunnel refused: nothing is left, and the process says so.
        alone = write_config(tmp_path / "alone.yml", {
            "a": {"proto": "http", "addr": "9", "subdomain": "taken"},
            "b": {"proto": "tcp", "addr": "9", "location": "nowhere"},
        })
        q = run_start(svc, "--all", config=alone)
        assert q.proc.wait(60) == 1
        text = q.text()
        assert "[a] Tunnel ended: " in text and "[b] Tunnel ended: " in text
        assert text.splitlines()[-1].endswith('msg="No tunnel left"')
        assert "Bye" not in text


def test_a_dropped_session_reconnects_while_the_others_stay_up(lumo, run_start, tmp_path, backend, echo):
    config = write_config(tmp_path / "lumo.yml", {
        "web": {"proto": "http", "addr": str(backend), "inspect": False},
        "db": {"proto": "tcp", "addr": str(echo.port)},
    })
    with DevService() as svc:
        p = run_start(svc, "--all", config=config)
        _, (host, web_port) = forwarding(p, "web")
        first, (_, db_port) = forwarding(p, "db")
        sessions = svc.sessions()
        assert sorted(s["protocol"] for s in sessions) == ["http", "tcp"]
        db_session = next(s["id"] for s in sessions if s["protocol"] == "tcp")
        assert svc.drop_ssh("close", session=db_session) == 1

        p.wait_for(r"level=error msg=\"\[db\] .*retrying in 1s\"")
        # The web tunnel is untouched while db comes back.
        status, _ = get(f"http://{host}:{web_port}/during")
        assert status == 200
        p.wait_for(r"\[db\] Connection established")
        _, (_, new_db_port) = forwarding(p, "db", start=first + 1)
        assert exchange(("127.0.0.1", new_db_port), b"back") == b"back"
        assert "[web] " not in "\n".join(l for l in p.text().splitlines() if "level=error" in l)
        assert len(svc.requests(route="connect")) == 3
        assert p.stop(signal.SIGINT) == 0


def test_watchers_end_only_their_tunnel(lumo, run_start, tmp_path, echo):
    config = write_config(tmp_path / "lumo.yml", {
        "a": {"proto": "tcp", "addr": str(echo.port)},
        "b": {"proto": "tcp", "addr": str(echo.port)},
    })
    with DevService() as svc:
        p = run_start(svc, "--all", config=config)
        forwarding(p, "a")
        _, (_, b_port) = forwarding(p, "b")
        # Which name the first tunnel record belongs to depends on who connected first: the log
        # tells once the watcher has acted.
        first = min(t["id"] for t in svc.call("GET", "/tunnels"))
        svc.call("POST", f"/tunnels/{first}", {"active": False})
        _, line = p.wait_for(r"\[(a|b)\] Tunnel ended: Tunnel not active", timeout=30)
        ended = re.search(r"\[(a|b)\]", line).group(1)
        alive = "b" if ended == "a" else "a"
        _, (_, port) = forwarding(p, alive)
        assert exchange(("127.0.0.1", port), b"on") == b"on"
        assert p.proc.poll() is None
        assert p.stop(signal.SIGINT) == 0


def test_start_refuses_what_it_cannot_start(lumo, tmp_path):
    config = write_config(tmp_path / "lumo.yml", {
        "ok": {"proto": "tcp", "addr": "5432"},
        "bad": {"proto": "http", "addr": "80", "cidr-allow": ["10.0.0.1"], "basic-auth": ["hunter2-no-colon"]},
    })
    env = {"LUMO_TOKEN": "t", "LUMO_ADDR": "http://127.0.0.1:9"}
    r = lumo.run("start", "--config", str(config), env=env)
    assert r.returncode == 1
    assert r.stderr.endswith("Error: name a tunnel of the configuration file, or use --all\n")
    assert "Usage:" in r.stderr

    r = lumo.run("start", "nope", "--config", str(config), env=env)
    assert r.returncode == 1 and r.stderr.endswith(f'Error: no tunnel named "nope" in {config}\n')

    for args in (["bad"], ["--all"]):
        r = lumo.run("start", *args, "--config", str(config), env=env)
        assert r.returncode == 1, r.stderr
        assert "tunnel bad: cidr-allow: Failed to parse CIDR 10.0.0.1" in r.stderr
        assert "tunnel bad: basic-auth: Failed to parse basic-auth entry 1, incorrect format" in r.stderr
        assert "hunter2" not in r.stderr
        assert r.stderr.endswith(f"Error: 2 mistakes in the tunnels of {config}\n")
        assert "Welcome" not in r.stderr

    empty = write_config(tmp_path / "empty.yml", {})
    r = lumo.run("start", "--all", "--config", str(empty), env=env)
    assert r.returncode == 1 and r.stderr.endswith(f"Error: no tunnels in {empty}\n")


def test_config_check_names_the_tunnel_and_key_of_every_mistake(lumo, tmp_path):
    config = tmp_path / "lumo.yml"
    config.write_text(
        "token: t\n"
        "tunnels:\n"
        "  web:\n"
        "    proto: http\n"
        "    addr: 8080\n"
        "    cidr-deny: [10.0.0.0/8, not-a-range]\n"
        "    basic-auth: ['ann:ok', 'bob-s3cret']\n"
        "    verify-webhook-secret: [s3cret-list]\n"
        "    rate-limt: 5\n"
        "  db:\n"
        "    proto: tcp\n"
        "    addr: 'localhost:port'\n"
        "    subdomain: x\n"
        "  'bad name':\n"
        "    proto: tcp\n"
        "    addr: 1\n"
        "  fine: {proto: tcp, addr: 5432}\n")
    r = lumo.run("config", "check", "--no-colors", "--config", str(config))
    assert r.returncode == 1, r.stderr
    errors = [re.search(r'msg="?(.*?)"?$', l).group(1).replace('\\"', '"')
              for l in r.stderr.splitlines() if "level=error" in l]
    assert sorted(errors) == sorted([
        "tunnel web: verify-webhook-secret: must be text, not a list",
        'tunnel web: "rate-limt": unknown key',
        "tunnel web: basic-auth: Failed to parse basic-auth entry 2, incorrect format",
        "tunnel web: cidr-deny: Failed to parse CIDR not-a-range: invalid CIDR address: not-a-range",
        "tunnel db: subdomain: applies to http tunnels only",
        'tunnel db: addr: parse "http://localhost:port": invalid port ":port" after host',
        "tunnel bad name: a name holds 1 to 64 letters, digits, '-', '_' or '.', and starts with a letter,"
        " digit or '_'",
    ])
    assert "s3cret" not in r.stderr
    assert r.stderr.endswith(f"Error: 7 mistakes in the tunnels of {config}\n")

    config.write_text("token: t\ntunnels:\n  fine: {proto: tcp, addr: 5432}\n")
    r = lumo.run("config", "check", "--config", str(config))
    assert r.returncode == 0 and f"Valid configuration file at {config}" in r.stderr


def test_lone_tunnel_commands_ignore_a_broken_tunnels_map(lumo, tmp_path):
    config = tmp_path / "lumo.yml"
    config.write_text("token: from-file\ntunnels: [not, a, map]\n")
    # The token is still read: the command goes on to the (unreachable) service.
    r = lumo.run("tcp", "5432", "--config", str(config), env={"LUMO_ADDR": "http://127.0.0.1:9", "RETRY_MAX": "0"})
    assert "Lumo token must be specified" not in r.stderr and "Failed to load configuration" not in r.stderr
    assert "Welcome to Lumo" in r.stderr


def test_saves_keep_the_tunnels_map_and_unknown_keys(lumo, tmp_path):
    config = tmp_path / "lumo.yml"
    original = (
        "apiKey: old-key\n"
        "token: old-token\n"
        "tunnels:\n"
        "  web:\n"
        "    proto: http\n"
        "    addr: '8080'\n"
        "    basic-auth: ['ann:pw:with:colons']\n"
        "    inspect: false\n"
        "    request-header: [\"X-A: yes\"]\n"
        "  db: {proto: tcp, addr: 5432, location: eu}\n"
        "theme: 'yes'\n"
        "zip: '0755'\n"
        "count: 3\n"
        "nested: {list: [1, '2', null, true], map: {k: v}}\n"
        "\"TOKEN\": other\n")
    config.write_text(original)
    before = yaml.safe_load(original)
    for args in (["save-token", "new-token"], ["save-api-key", "new-key"]):
        r = lumo.run("config", *args, "--config", str(config))
        assert r.returncode == 0, r.stderr
    after = yaml.safe_load(config.read_text())
    assert after["token"] == "new-token" and after["apiKey"] == "new-key" and after["version"] == "1"
    for key in before:
        if key not in ("token", "apiKey"):
            assert after[key] == before[key], (key, config.read_text())
    assert type(after["theme"]) is str and type(after["zip"]) is str and type(after["count"]) is int
    assert config.read_text().startswith('version: "1"\ntoken: new-token\napiKey: new-key\n')
    assert lumo.run("config", "check", "--config", str(config)).returncode == 0


def test_bash_completes_start_with_tunnel_names(lumo, shell_env, tmp_path):  # noqa: F811
    config = write_config(tmp_path / "lumo.yml", {
        "web": {"proto": "http", "addr": "80"},
        "website": {"proto": "http", "addr": "81"},
        "db": {"proto": "tcp", "addr": "5432"},
    })
    env = dict(shell_env, LUMO_CONFIG=str(config))
    assert bash_complete(env, "lumo start ") == ["db", "web", "website"]
    assert bash_complete(env, "lumo start we") == ["web", "website"]
    assert bash_complete(env, "lumo start web d") == ["db"]
    assert bash_complete(env, "lumo start --a") == ["--all"]
    # No configuration file: no names, and nothing else breaks.
    env["LUMO_CONFIG"] = str(tmp_path / "missing.yml")
    assert bash_complete(env, "lumo start ") == []


@pytest.fixture
def two_configs(lumo, tmp_path):
    """A file named on the line, in a folder whose name needs quoting, and another one that
    LUMO_CONFIG names: completion must list the tunnels of the one on the line."""
    folder = tmp_path / "my configs"
    folder.mkdir()
    typed = write_config(folder / "x.yml", {"typed-web": {"proto": "http", "addr": "80"},
                                            "typed-db": {"proto": "tcp", "addr": "5432"}})
    other = write_config(tmp_path / "env.yml", {"from-env": {"proto": "tcp", "addr": "1"}})
    return typed, other


def test_bash_completes_start_from_the_config_on_the_line(lumo, shell_env, two_configs):  # noqa: F811
    typed, other = two_configs
    env = dict(shell_env, LUMO_CONFIG=str(other))
    home = os.path.dirname(env["HOME"])  # the fixture's HOME is a folder beside "my configs"
    env["HOME"] = home
    q = shlex.quote(str(typed))
    escaped = str(typed).replace(" ", "\\ ")
    # The words as bash splits the line: quotes and backslashes kept, "=" a word of its own.
    cases = [
        ["lumo", "--config", q, "start", "typed-"],
        ["lumo", "start", "--config", q, "typed-"],
        ["lumo", "--config", "=", q, "start", "typed-"],
        ["lumo", "start", "--config", "=", q, "typed-"],
        ["lumo", f"--config={typed}".replace(" ", "\\ "), "start", "typed-"],
        ["lumo", "--config", f'"{typed}"', "start", "typed-"],
        ["lumo", "--config", escaped, "start", "typed-"],
        ["lumo", "--config", "~/my\\ configs/x.yml", "start", "typed-"],
        ["lumo", "--log-level", "debug", "--config", q, "start", "typed-web", "typed-"],
    ]
    for words in cases:
        assert bash_complete(env, " ".join(words), words) == ["typed-db", "typed-web"], words
    assert bash_complete(env, "lumo start ") == ["from-env"]


def test_completion_of_a_hostile_config_runs_nothing(lumo, shell_env, tmp_path):  # noqa: F811
    marks = tmp_path / "marks"
    marks.mkdir()
    hostile = tmp_path / "hostile.yml"
    bad_names = [f"$(touch {marks}/a)", f"`touch {marks}/b`", "two words", "it's", 'say "hi"',
                 f"x;touch {marks}/c", "${HOME}", "*"]
    write_config(hostile, {**{n: {"proto": "tcp", "addr": "1"} for n in bad_names},
                           "good": {"proto": "tcp", "addr": "2"}})
    not_yaml = tmp_path / "not.yml"
    not_yaml.write_text("tunnels: [\n  \x00\x01 {{{\n")
    os.mkfifo(tmp_path / "pipe.yml")  # no writer: reading it would wait for ever
    env = dict(shell_env, LUMO_CONFIG=str(tmp_path / "missing.yml"))
    expected = {
        str(hostile): ["good"],
        str(not_yaml): [],
        str(tmp_path / "pipe.yml"): [],
        str(tmp_path): [],  # a folder
        str(tmp_path / "missing.yml"): [],
        # The path itself as an attack: quoted, it is a name, and nothing in it runs.
        f"'$(touch {marks}/d)'": [],
        f'"$(touch {marks}/e)"': [],
        f"`touch {marks}/f`": [],
        f"$(touch {marks}/g)": [],
    }
    for path, names in expected.items():
        for words in (["lumo", "--config", path, "start", ""], ["lumo", "start", f"--config={path}", ""]):
            assert bash_complete(env, " ".join(words), words) == names, words
    assert lumo.run("config", "tunnel-names", "--config", str(hostile)).stdout == "good\n"
    assert list(marks.iterdir()) == []


@pytest.mark.peer(shutil.which("zsh") is not None, "zsh is installed by scripts/install-deps")
def test_zsh_completes_start_from_the_config_on_the_line(lumo, shell_env, two_configs, tmp_path):  # noqa: F811
    typed, other = two_configs
    marks = tmp_path / "marks"
    marks.mkdir()
    only = write_config(tmp_path / "only.yml", {"only-one": {"proto": "tcp", "addr": "5432"}})
    env = dict(shell_env, LUMO_CONFIG=str(other))
    q = shlex.quote(str(typed))
    # A function in front of the program shows what the Tab completed without starting a tunnel;
    # completion's own calls of the program (config tunnel-names) go through to it.
    out = run_zsh_lines(env, [
        'lumo() { if [[ " $* " == *" start "* ]]; then echo "picked $*"; else command lumo "$@"; fi }\n',
        f"lumo --config {only} start on\t\n",
        f"lumo start --config {only} on\t\n",
        f"lumo start --config={only} on\t\n",
        f"lumo --config {q} start typed-w\t\n",
        f"lumo --config '$(touch {marks}/z)' start \t\n",
    ])
    assert f"picked --config {only} start only-one" in out, out
    assert f"picked start --config {only} only-one" in out, out
    assert f"picked start --config={only} only-one" in out, out
    assert f"picked --config {typed} start typed-web" in out, out
    assert list(marks.iterdir()) == []


@pytest.mark.peer(shutil.which("zsh") is not None, "zsh is installed by scripts/install-deps")
def test_zsh_completes_start_with_tunnel_names(lumo, shell_env, tmp_path):  # noqa: F811
    config = write_config(tmp_path / "lumo.yml", {"only-one": {"proto": "tcp", "addr": "5432"}})
    env = dict(shell_env, LUMO_CONFIG=str(config))
    # A function in front of the program shows what the Tab completed without starting a tunnel.
    out = run_zsh_lines(env, [
        'lumo() { if [[ $1 == start ]]; then echo "picked $*"; else command lumo "$@"; fi }\n',
        "lumo start on\t\n",
        # Past the first name only names are offered, as in bash.
        "lumo start bogus on\t\n",
    ])
    assert "picked start only-one" in out, out
    assert "picked start bogus only-one" in out, out
