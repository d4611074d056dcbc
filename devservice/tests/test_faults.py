import time

import pytest
import requests

from clients import rest
from devservice.testing import DevServiceError


def settings(svc):
    return rest(svc, "GET", "/v1/system/settings")


def test_next_calls_answer_the_scripted_status_then_recover(svc):
    svc.fault(route="settings", status=503, retry_after=2, count=2)
    svc.fault(route="settings", status=429)
    answers = [settings(svc) for _ in range(4)]
    assert [a.status_code for a in answers] == [503, 503, 429, 200]
    assert answers[0].json() == {"code": "ServiceUnavailable", "error": "injected fault"}
    assert answers[0].headers["Retry-After"] == "2"
    assert "Retry-After" not in answers[2].headers
    assert answers[2].json()["code"] == "TooManyRequests"
    assert svc.faults() == []


def test_a_fault_for_one_route_leaves_others_alone(svc):
    svc.fault(route="connect", status=500)
    assert settings(svc).status_code == 200
    assert svc.faults()[0]["route"] == "connect"
    svc.fault(route="*", status=401)
    answer = rest(svc, "GET", "/v1/internal/cli", token="alice-token")
    assert (answer.status_code, answer.json()["code"]) == (401, "AuthorizationRequired")


@pytest.mark.parametrize("fault,status,content_type,body", [
    ({"status": 502, "body": "<html>bad gateway</html>", "content_type": "text/html"},
     502, "text/html", b"<html>bad gateway</html>"),
    ({"status": 404, "code": "NotFound", "error": "no such tunnel"},
     404, "application/json", b'{"code":"NotFound","error":"no such tunnel"}'),
    ({"status": 403, "body": {"code": "Forbidden"}}, 403, "application/json", b'{"code":"Forbidden"}'),
    ({"status": 500, "body": ""}, 500, "text/plain; charset=utf-8", b""),
])
def test_scripted_bodies(svc, fault, status, content_type, body):
    svc.fault(route="settings", **fault)
    answer = settings(svc)
    assert (answer.status_code, answer.headers["Content-Type"], answer.content) == \
        (status, content_type, body)


def test_delay_holds_the_answer_once(svc):
    svc.fault(route="settings", delay=0.6)
    started = time.monotonic()
    answer = settings(svc)
    assert answer.status_code == 200
    assert time.monotonic() - started >= 0.6
    assert svc.faults() == []  # used up: nothing is left to hold the next call
    assert settings(svc).status_code == 200


def test_delay_with_status(svc):
    svc.fault(route="settings", delay=0.3, status=503)
    started = time.monotonic()
    assert settings(svc).status_code == 503
    assert time.monotonic() - started >= 0.3


@pytest.mark.parametrize("drop", ["close", "reset"])
def test_dropped_connection_gets_no_answer(svc, drop):
    svc.fault(route="settings", drop=drop)
    with pytest.raises(requests.ConnectionError):
        settings(svc)
    assert settings(svc).status_code == 200
    entries = svc.requests(route="settings")
    assert [e["status"] for e in entries] == [0, 200]
    assert entries[0]["fault"]["drop"] == drop


def test_faulted_calls_are_journalled(svc):
    svc.fault(route="connect", status=503)
    rest(svc, "POST", "/v1/connect", token="alice-token", body={"protocol": "tcp"})
    (entry,) = svc.requests()
    assert (entry["route"], entry["status"]) == ("connect", 503)
    assert entry["body"] == '{"protocol": "tcp"}\n'


@pytest.mark.parametrize("fault", [
    {"route": "nowhere", "status": 500},
    {"status": 99},
    {"count": 0, "status": 500},
    {"route": "connect"},
    {"body": "x"},
    {"drop": "sometimes"},
    {"delay": -1},
    {"status": 500, "colour": "red"},
])
def test_bad_fault_scripts_are_refused(svc, fault):
    with pytest.raises(DevServiceError, match="400"):
        svc.call("POST", "/faults", fault)
    assert svc.faults() == []


def test_reset_forgets_faults_and_journal(svc):
    svc.fault(status=500, count=5)
    settings(svc)
    svc.reset()
    assert svc.faults() == [] and svc.requests() == []
    assert settings(svc).status_code == 200
