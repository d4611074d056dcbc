import pytest
import requests

from clients import connect, connect_request, rest

TOKEN_ROUTES = [("POST", "/v1/connect"), ("GET", "/v1/internal/cli"),
                ("GET", "/v1/internal/cli/tunnels/1001")]
KEY_ROUTES = [("GET", "/v1/domains"), ("POST", "/v1/domains"), ("DELETE", "/v1/domains/11")]


@pytest.mark.parametrize("method,path", TOKEN_ROUTES)
@pytest.mark.parametrize("credentials,status,code", [
    ({}, 401, "AuthorizationRequired"),
    ({"token": "no-such-token"}, 401, "AuthorizationRequired"),
    ({"api_key": "alice-key"}, 401, "AuthorizationRequired"),
    ({"token": "carol-token"}, 403, "Forbidden"),
], ids=["none", "unknown", "api-key-instead", "inactive-account"])
def test_token_routes_refuse_without_a_valid_token(svc, method, path, credentials, status, code):
    answer = rest(svc, method, path, body={} if method == "POST" else None, **credentials)
    assert (answer.status_code, answer.json()["code"]) == (status, code)
    assert answer.json()["error"]


@pytest.mark.parametrize("method,path", KEY_ROUTES)
@pytest.mark.parametrize("headers,status,code", [
    ({}, 401, "AuthorizationRequired"),
    ({"X-Lumo-User-Token": "alice-token"}, 401, "AuthorizationRequired"),
    ({"Authorization": "Bearer alice-key"}, 401, "AuthorizationRequired"),
    ({"Authentication": "Bearer "}, 401, "AuthorizationRequired"),
    ({"Authentication": "alice-key"}, 401, "AuthorizationRequired"),
    ({"Authentication": "Bearer wrong"}, 401, "AuthorizationRequired"),
    ({"Authentication": "Bearer carol-key"}, 403, "Forbidden"),
], ids=["none", "token-instead", "authorization-header", "empty-key", "no-scheme", "unknown",
        "inactive-account"])
def test_domain_routes_need_the_authentication_header(svc, method, path, headers, status, code):
    answer = rest(svc, method, path, headers=headers)
    assert (answer.status_code, answer.json()["code"]) == (status, code)


def test_connect_reply_names_the_node_and_a_fresh_password(svc):
    svc.set_config(connect_banner="Hello", session_duration_seconds=1.5)
    first = connect(svc, protocol="http", subdomain="mine")
    second = connect(svc)
    assert first["address"] == svc.ssh
    assert first["token"] != second["token"] and len(first["token"]) >= 20
    assert second["tunnel_id"] == first["tunnel_id"] + 1
    assert first["session_duration"] == 1_500_000_000
    assert isinstance(first["session_duration"], int)
    assert (first["user_id"], first["banner"], first["plan_name"], first["location"]) == \
        (7, "Hello", "Pro", "ru")
    tunnel = rest(svc, "GET", f"/v1/internal/cli/tunnels/{first['tunnel_id']}",
                  token="alice-token").json()
    assert (tunnel["active"], tunnel["protocol"], tunnel["forwards_to"], tunnel["os"]) == \
        (True, "http", "127.0.0.1:5432", "linux")


def test_connect_can_point_at_another_ssh_server(svc):
    svc.set_config(node_address="127.0.0.1:22022", node_password="sshd-password")
    reply = connect(svc)
    assert (reply["address"], reply["token"]) == ("127.0.0.1:22022", "sshd-password")


@pytest.mark.parametrize("fields,status,code", [
    ({"client_version": 2}, 400, "BadRequest"),
    ({"protocol": "udp"}, 400, "BadRequest"),
    ({"location": ""}, 400, "BadRequest"),
    ({"location": "mars"}, 400, "BadRequest"),
    ({"subdomain": "Bad_Name"}, 400, "BadRequest"),
    ({"subdomain": "ends-"}, 400, "BadRequest"),
    ({"subdomain": "bobs"}, 409, "Conflict"),
    ({"token": "bob-token"}, 403, "Forbidden"),  # a token that is not the header's
    ({"forwards_to": 5432}, 400, "BadRequest"),
])
def test_connect_checks_its_request(svc, fields, status, code):
    answer = rest(svc, "POST", "/v1/connect", token="alice-token",
                  body={**connect_request("alice-token"), **fields})
    assert (answer.status_code, answer.json()["code"]) == (status, code), answer.text


def test_connect_with_a_body_that_is_not_json(svc):
    answer = rest(svc, "POST", "/v1/connect", token="alice-token", body=b"{not json")
    assert (answer.status_code, answer.json()["code"]) == (400, "BadRequest")


def test_current_user_record(svc):
    alice = rest(svc, "GET", "/v1/internal/cli", token="alice-token").json()
    assert (alice["id"], alice["name"], alice["email"], alice["active"]) == \
        (7, "alice", "alice@example.test", True)
    # Times reach the client exactly as configured, offset included.
    assert alice["subscription"]["expired_at"] == "2023-12-31T23:59:59+03:00"
    bob = rest(svc, "GET", "/v1/internal/cli", token="bob-token").json()
    assert (bob["name"], bob["subscription"]) == ("", None)
    assert set(bob) >= {"id", "name", "active", "email", "token", "is_admin", "created_at",
                        "subscription", "is_email_verified"}


def test_tunnel_state(svc):
    mine = connect(svc)["tunnel_id"]
    path = f"/v1/internal/cli/tunnels/{mine}"
    assert rest(svc, "GET", path, token="alice-token").json()["active"] is True
    other = rest(svc, "GET", path, token="bob-token")
    assert (other.status_code, other.json()["code"]) == (403, "Forbidden")
    missing = rest(svc, "GET", "/v1/internal/cli/tunnels/999999999999999999999", token="alice-token")
    assert (missing.status_code, missing.json()["code"]) == (404, "NotFound")
    svc.set_tunnel_active(False, mine)
    assert rest(svc, "GET", path, token="alice-token").json()["active"] is False


def test_settings_need_no_credentials(svc):
    svc.set_config(settings_banner="maintenance at noon")
    answer = rest(svc, "GET", "/v1/system/settings")
    assert answer.json() == {"locations": ["ru", "eu"], "banner": "maintenance at noon",
                             "version": "0.9.1"}


def test_domain_reservations(svc):
    def names(key):
        answer = rest(svc, "GET", "/v1/domains", api_key=key, body={"page_size": 0, "page": 0})
        assert answer.status_code == 200
        return [d["domain"] for d in answer.json()]

    assert names("alice-key") == ["first", "second"]
    added = rest(svc, "POST", "/v1/domains", api_key="alice-key",
                 body={"location": "eu", "subdomain": "third"})
    assert added.status_code == 200
    record = added.json()
    assert (record["domain"], record["location"], record["type"]) == ("third", "eu", "static")
    assert names("alice-key") == ["first", "second", "third"]

    taken = rest(svc, "POST", "/v1/domains", api_key="alice-key",
                 body={"location": "ru", "subdomain": "bobs"})
    assert (taken.status_code, taken.json()["code"]) == (409, "Conflict")
    invalid = rest(svc, "POST", "/v1/domains", api_key="alice-key",
                   body={"location": "ru", "subdomain": "9lives"})
    assert (invalid.status_code, invalid.json()["code"]) == (400, "BadRequest")

    deleted = rest(svc, "DELETE", f"/v1/domains/{record['id']}", api_key="alice-key")
    assert (deleted.status_code, deleted.content) == (204, b"")
    assert names("alice-key") == ["first", "second"]
    for key, domain_id in (("alice-key", record["id"]), ("alice-key", 21)):
        gone = rest(svc, "DELETE", f"/v1/domains/{domain_id}", api_key=key)
        assert (gone.status_code, gone.json()["code"]) == (404, "NotFound")
    assert names("bob-key") == ["bobs"]


def test_domain_list_without_a_body_and_paged(svc):
    assert len(rest(svc, "GET", "/v1/domains", api_key="alice-key").json()) == 2
    page = rest(svc, "GET", "/v1/domains", api_key="alice-key", body={"page_size": 1, "page": 2})
    assert [d["domain"] for d in page.json()] == ["second"]


def test_unknown_routes_and_methods(svc):
    missing = rest(svc, "GET", "/v1//connect")
    assert (missing.status_code, missing.json()["code"]) == (404, "NotFound")
    wrong = rest(svc, "PUT", "/v1/connect")
    assert (wrong.status_code, wrong.json()["code"]) == (405, "MethodNotAllowed")
    assert wrong.headers["Allow"] == "POST"


def test_journal_keeps_every_call_as_sent(svc):
    body = b'{"page_size":0,"page":0}\n'
    rest(svc, "GET", "/v1/domains?x=1", api_key="alice-key", body=body,
         headers={"User-Agent": "Lumo-Client/1.2.3"})
    rest(svc, "DELETE", "/v1/domains/42", api_key="alice-key")
    first, second = svc.requests()
    assert (first["method"], first["path"], first["route"], first["body"], first["status"]) == \
        ("GET", "/v1/domains?x=1", "domain_list", body.decode(), 200)
    assert ["User-Agent", "Lumo-Client/1.2.3"] in first["headers"]
    assert ["Authentication", "Bearer alice-key"] in first["headers"]
    assert ["Content-Type", "application/json"] in first["headers"]
    assert (second["path"], second["body"], second["status"]) == ("/v1/domains/42", "", 404)
    assert svc.requests(route="domain_delete") == [second]


def test_cookie_is_set_once_and_then_sent_back(svc):
    first = rest(svc, "GET", "/v1/system/settings")
    cookie = first.cookies["lumo_session"]
    again = rest(svc, "GET", "/v1/system/settings", headers={"Cookie": f"lumo_session={cookie}"})
    assert cookie and "Set-Cookie" not in again.headers
    assert ["Cookie", f"lumo_session={cookie}"] in svc.requests()[1]["headers"]


def test_control_changes_users_and_rejects_bad_settings(svc):
    svc.put_user({"id": 8, "name": "bob", "tokens": ["bob-new"], "api_keys": ["bob-key"]})
    assert rest(svc, "GET", "/v1/internal/cli", token="bob-token").status_code == 401
    assert rest(svc, "GET", "/v1/internal/cli", token="bob-new").json()["name"] == "bob"
    from devservice.testing import DevServiceError
    with pytest.raises(DevServiceError, match="400"):
        svc.set_config(no_such_setting=1)
    with pytest.raises(DevServiceError, match="400"):
        svc.set_config(session_duration_seconds="long", connect_banner="not applied")
    assert svc.call("GET", "/config")["connect_banner"] == ""
    svc.reset()
    assert rest(svc, "GET", "/v1/internal/cli", token="bob-token").status_code == 200


def test_api_prefix_moves_every_route():
    from devservice.testing import DevService
    with DevService("--api-prefix", "/api/", "--token", "t0k") as svc:
        assert svc.api.endswith("/api")
        assert rest(svc, "GET", "/v1/internal/cli", token="t0k").status_code == 200
        outside = requests.get(svc.api[:-len("/api")] + "/v1/system/settings", timeout=10)
        assert (outside.status_code, outside.json()["code"]) == (404, "NotFound")
