import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

from devservice.testing import DevService  # noqa: E402

# Two users: "alice" (the first, whose credentials the start-up line prints) and
# "bob", so that tests can show one account cannot reach another's records.
CONFIG = {
    "users": [
        {"id": 7, "name": "alice", "email": "alice@example.test",
         "tokens": ["alice-token"], "api_keys": ["alice-key"],
         "subscription": {"id": 3, "plan": {"id": 2, "name": "Pro"}, "active": True,
                          "created_at": "2023-01-01T00:00:00+03:00",
                          "expired_at": "2023-12-31T23:59:59+03:00"},
         "domains": [{"id": 11, "domain": "first"}, {"id": 12, "domain": "second"}]},
        {"id": 8, "name": "", "email": "bob@example.test",
         "tokens": ["bob-token"], "api_keys": ["bob-key"],
         "domains": [{"id": 21, "domain": "bobs"}]},
        {"id": 9, "name": "carol", "active": False,
         "tokens": ["carol-token"], "api_keys": ["carol-key"]},
    ],
    "locations": ["ru", "eu"],
    "newest_version": "0.9.1",
}


@pytest.fixture(scope="session")
def service():
    with DevService(config=CONFIG) as svc:
        yield svc


@pytest.fixture
def svc(service):
    """The shared service, back at its starting state for every test."""
    service.drop_ssh()
    service.wait_for(lambda: not service.sessions())
    service.reset()
    yield service
    assert service.process.poll() is None, service.log_text()
