import json
import os
import signal
import socket
import subprocess

import pytest

from clients import rest
from devservice import config
from devservice.testing import PACKAGE_DIR, PYTHON, DevService, DevServiceError

REPO = os.path.dirname(PACKAGE_DIR)


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_prints_one_line_of_addresses_and_stops_cleanly(sig):
    svc = DevService().start()
    try:
        assert set(svc.info) >= {"api", "control", "ssh", "ca_file", "token", "api_key"}
        assert svc.api.startswith("http://127.0.0.1:") and svc.ca_file is None
        assert rest(svc, "GET", "/v1/internal/cli", token=svc.token).json()["name"] == "demo"
        assert rest(svc, "GET", "/v1/domains", api_key=svc.api_key).json() == []
    finally:
        assert svc.stop(sig) == 0, svc.log_text()
        svc.close()


def test_fixed_ports_and_flags():
    ports = []
    for _ in range(3):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            ports.append(probe.getsockname()[1])
    with DevService("--api-port", str(ports[0]), "--control-port", str(ports[1]),
                    "--ssh-port", str(ports[2]), "--token", "tok", "--api-key", "key",
                    "--newest-version", "2.0.0", "--session-duration", "90") as svc:
        assert (svc.api, svc.control, svc.ssh) == (
            f"http://127.0.0.1:{ports[0]}", f"http://127.0.0.1:{ports[1]}", f"127.0.0.1:{ports[2]}")
        assert (svc.token, svc.api_key) == ("tok", "key")
        assert rest(svc, "GET", "/v1/system/settings").json()["version"] == "2.0.0"
        assert svc.call("GET", "/config")["session_duration_seconds"] == 90


def test_runs_as_a_module_from_the_repository():
    process = subprocess.Popen([PYTHON, "-m", "devservice"], cwd=REPO, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    try:
        info = json.loads(process.stdout.readline())
        assert info["ssh"].startswith("127.0.0.1:")
    finally:
        process.send_signal(signal.SIGTERM)
        assert process.wait(10) == 0
        process.stdout.close()
        process.stderr.close()


@pytest.mark.parametrize("raw,message", [
    ({"users": [{"id": 1}, {"id": 1}]}, "unique"),
    ({"colour": "red"}, "unknown configuration keys: colour"),
    ({"users": [{"tokens": "abc"}]}, "tokens must be a list"),
    ({"users": [{"nickname": "x"}]}, "unknown user keys: nickname"),
    ({"session_duration_seconds": "1h"}, "must be a number"),
    ([], "top level must be a JSON object"),
])
def test_bad_configuration_is_refused_with_a_message(tmp_path, raw, message):
    path = tmp_path / "config.json"
    path.write_text(json.dumps(raw))
    with pytest.raises(config.ConfigError, match=message):
        config.load(str(path))


def test_bad_configuration_ends_the_process_with_status_2():
    with pytest.raises(DevServiceError) as failure:
        DevService(config={"colour": "red"}).start()
    assert "exited with 2" in str(failure.value)
    assert "devservice: unknown configuration keys: colour" in str(failure.value)
