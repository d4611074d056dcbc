"""The hidden --pprof server: a CPU profile on request, with gperftools' profiler loaded only
then, so that runs which never profile do not carry it."""
import struct
import urllib.request

import pytest

from tunnel_helpers import DevService, LumoProcess, free_port


def mapped_libraries(pid):
    with open(f"/proc/{pid}/maps") as maps:
        return {line.split()[-1].rsplit("/", 1)[-1] for line in maps if "/" in line}


@pytest.fixture
def svc():
    with DevService() as service:
        yield service


def test_cpu_profile_loads_the_profiler_on_first_request(lumo, svc, tmp_path):
    port = free_port()
    p = LumoProcess(lumo, ["tcp", "9", "--pprof", "--no-colors", "--config", str(tmp_path / "lumo.yml")],
                    env={"LUMO_ADDR": svc.api, "LUMO_TOKEN": svc.token, "PROFILER_PORT": str(port)})
    try:
        p.wait_for(r"Forwarding")
        assert not any(name.startswith("libprofiler") for name in mapped_libraries(p.proc.pid))

        with urllib.request.urlopen(f"http://127.0.0.1:{port}/debug/pprof/profile?seconds=1", timeout=60) as r:
            assert r.status == 200
            body = r.read()
        # gperftools' CPU profile header: five machine words 0, 3 (header words), 0 (version),
        # the sampling period in microseconds, 0.
        words = struct.unpack("<5Q", body[:40])
        assert words[:3] == (0, 3, 0) and words[3] > 0 and words[4] == 0, words
        assert any(name.startswith("libprofiler") for name in mapped_libraries(p.proc.pid))
    finally:
        p.kill()
