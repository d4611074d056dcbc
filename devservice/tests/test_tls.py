import os
import socket
import ssl
import subprocess

import pytest
import requests

from devservice.testing import DevService


@pytest.fixture(scope="module")
def tls_service():
    with DevService("--token", "tls-token", tls=True) as svc:
        yield svc


def test_https_with_the_generated_ca(tls_service):
    assert tls_service.api.startswith("https://127.0.0.1:")
    assert os.path.isfile(tls_service.ca_file)
    answer = requests.get(tls_service.api + "/v1/internal/cli", verify=tls_service.ca_file,
                          headers={"X-Lumo-User-Token": "tls-token"}, timeout=10)
    assert answer.json()["name"] == "demo"
    with pytest.raises(requests.exceptions.SSLError):
        requests.get(tls_service.api + "/v1/system/settings", verify=True, timeout=10)


def test_libcurl_trusts_the_ca_only_through_the_environment(tls_service):
    url = tls_service.api + "/v1/system/settings"
    env = {k: v for k, v in os.environ.items() if k not in ("CURL_CA_BUNDLE", "SSL_CERT_FILE")}
    refused = subprocess.run(["curl", "-sS", "-o", "/dev/null", url], env=env,
                             capture_output=True, text=True, timeout=30)
    assert refused.returncode == 60, refused.stderr  # peer certificate cannot be authenticated
    trusted = subprocess.run(["curl", "-sS", url], env={**env, "CURL_CA_BUNDLE": tls_service.ca_file},
                             capture_output=True, text=True, timeout=30)
    assert trusted.returncode == 0, trusted.stderr
    assert '"locations":["ru"]' in trusted.stdout


def test_certificate_for_other_names_fails_hostname_check():
    with DevService("--tls-hosts", "elsewhere.test", tls=True) as svc:
        with pytest.raises(requests.exceptions.SSLError, match="match|mismatch"):
            requests.get(svc.api + "/v1/system/settings", verify=svc.ca_file, timeout=10)
        context = ssl.create_default_context(cafile=svc.ca_file)
        context.check_hostname = False
        host, port = svc.api[len("https://"):].rsplit(":", 1)
        with socket.create_connection((host, int(port)), timeout=10) as raw:
            with context.wrap_socket(raw) as tls:
                assert tls.selected_alpn_protocol() in (None, "http/1.1")
                assert "elsewhere.test" in str(tls.getpeercert()["subjectAltName"])
