"""The REST API the client calls: connect, current user, tunnel state, settings, domains.

Every call is journalled before anything else happens, then a scripted fault
(if one is queued for the route) takes over, else the route answers. Errors
are ServerError bodies {"code": ..., "error": ...}.
"""

import base64
import hmac
import json
import re
import time
import urllib.parse

from . import httpjson, store
from .httpjson import HttpError

# (method, path pattern under the prefix, route name)
ROUTES = [
    ("POST", r"/v1/connect", "connect"),
    ("GET", r"/v1/internal/cli", "current_user"),
    ("GET", r"/v1/internal/cli/tunnels/(?P<id>[0-9]+)", "tunnel"),
    ("GET", r"/v1/system/settings", "settings"),
    ("GET", r"/v1/domains", "domain_list"),
    ("POST", r"/v1/domains", "domain_add"),
    ("DELETE", r"/v1/domains/(?P<id>[0-9]+)", "domain_delete"),
]
_COMPILED = [(m, re.compile(p), name) for m, p, name in ROUTES]
MAX_ID = (1 << 63) - 1
COOKIE_NAME = "lumo_session"


def match_route(method, path):
    """(route name, path parameters); raises HttpError 404 or 405."""
    allowed = []
    for route_method, pattern, name in _COMPILED:
        found = pattern.fullmatch(path)
        if found:
            if route_method == method:
                return name, found.groupdict()
            allowed.append(route_method)
    if allowed:
        raise HttpError(405, "MethodNotAllowed", f"{method} is not allowed here",
                        [("Allow", ", ".join(allowed))])
    raise HttpError(404, "NotFound", "route not found")


def _json_object(body, what):
    try:
        value = json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, json.JSONDecodeError) as e:
        raise HttpError(400, "BadRequest", f"invalid JSON body: {e}") from None
    if not isinstance(value, dict):
        raise HttpError(400, "BadRequest", f"{what} must be a JSON object")
    return value


def _field(record, key, kind, default):
    value = record.get(key)
    if value is None:  # absent and null both read as the zero value
        return default
    if kind is int and (isinstance(value, bool) or not isinstance(value, int)):
        raise HttpError(400, "BadRequest", f"{key} must be an integer")
    if kind is str and not isinstance(value, str):
        raise HttpError(400, "BadRequest", f"{key} must be a text")
    return value


def _identifier(text):
    value = int(text)
    if value > MAX_ID:
        raise HttpError(404, "NotFound", "no such record")
    return value


class ApiHandler(httpjson.JsonHandler):
    def dispatch(self):
        service = self.server.service
        journal = service.requests
        entry = journal.append({"method": self.command, "path": self.path,
                                "headers": [[k, v] for k, v in self.headers.items()],
                                "body": "", "route": None, "status": None})
        try:
            body = self.read_body()
            journal.update(entry, **_body_fields(body))
            route, params = self._route(urllib.parse.urlsplit(self.path).path)
            journal.update(entry, route=route)
            fault = service.faults.take(route)
            if fault is not None and self._apply_fault(fault, entry):
                return
            status, value = getattr(self, "route_" + route)(body, params)
            headers = self._cookie_headers()
            # Journalled before the answer leaves: a caller reading the
            # journal right after its answer must find the status there.
            journal.update(entry, status=status)
            if value is None:
                self.send_body(status, b"", headers=headers)
            else:
                self.send_json(status, value, headers)
        except HttpError as e:
            journal.update(entry, status=e.status, error=e.code)
            self.send_error_json(e)

    def _route(self, path):
        prefix = self.server.service.config.api_prefix
        if prefix:
            if not path.startswith(prefix + "/"):
                raise HttpError(404, "NotFound", "route not found")
            path = path[len(prefix):]
        return match_route(self.command, path)

    def _apply_fault(self, fault, entry):
        """Play a scripted fault; True when it answered (or dropped) the call."""
        journal = self.server.service.requests
        journal.update(entry, fault=fault.as_json())
        if fault.delay:
            time.sleep(fault.delay)
        if fault.drop:
            journal.update(entry, status=0)
            self.drop_connection(reset=fault.drop == "reset")
            return True
        if fault.status is None:
            return False
        status, body, content_type, headers = fault.response()
        journal.update(entry, status=status)
        self.send_body(status, body, content_type, headers)
        return True

    def _cookie_headers(self):
        service = self.server.service
        if not service.store.settings.cookies:
            return []
        if f"{COOKIE_NAME}=" in self.headers.get("Cookie", ""):
            return []
        return [("Set-Cookie", f"{COOKIE_NAME}={service.new_cookie()}; Path=/; HttpOnly")]

    # --- authentication ---

    def _token_user(self):
        token = self.headers.get("X-Lumo-User-Token")
        if not token:
            raise HttpError(401, "AuthorizationRequired", "user token required")
        user = self.server.service.store.user_by_token(token)
        return self._usable(user, "invalid user token"), token

    def _key_user(self):
        value = self.headers.get("Authentication")
        if value is None:
            raise HttpError(401, "AuthorizationRequired", "API key required")
        scheme, _, key = value.partition(" ")
        if scheme.lower() != "bearer":
            raise HttpError(401, "AuthorizationRequired",
                            "the Authentication header must be: Bearer API-KEY")
        if not key:
            raise HttpError(401, "AuthorizationRequired", "API key required")
        return self._usable(self.server.service.store.user_by_api_key(key), "invalid API key")

    @staticmethod
    def _usable(user, unknown_text):
        if user is None:
            raise HttpError(401, "AuthorizationRequired", unknown_text)
        if not user["active"]:
            raise HttpError(403, "Forbidden", "the account is not active")
        return user

    # --- routes: each returns (status, JSON value or None) ---

    def route_connect(self, body, params):
        user, token = self._token_user()
        store_ = self.server.service.store
        request = _json_object(body, "the connect request")
        version = _field(request, "client_version", int, 0)
        options = {key: _field(request, key, str, "")
                   for key in ("forwards_to", "protocol", "location", "subdomain",
                               "token", "os", "arch")}
        if version != 1:
            raise HttpError(400, "BadRequest", f"unsupported client version {version}")
        if options["protocol"] not in ("http", "tcp"):
            raise HttpError(400, "BadRequest", "protocol must be http or tcp")
        self._check_location(options["location"])
        subdomain = options["subdomain"]
        if subdomain and not store.is_dns_label(subdomain):
            raise HttpError(400, "BadRequest", f"invalid subdomain {subdomain!r}")
        if subdomain and store_.reserved_by_other(user["id"], subdomain):
            raise HttpError(409, "Conflict", f"subdomain {subdomain} is reserved by another user")
        if not hmac.compare_digest(options["token"].encode(), token.encode()):
            raise HttpError(403, "Forbidden", "the token in the request does not match")
        tunnel, password = store_.open_tunnel(user["id"], options)
        settings = store_.settings
        subscription = user["subscription"] or {}
        return 200, {
            "user_id": user["id"],
            "tunnel_id": tunnel["id"],
            "location": tunnel["location"],
            "version": settings.newest_version,
            "token": password,
            "address": settings.node_address or self.server.service.node_address(),
            "banner": settings.connect_banner,
            "plan_name": ((subscription.get("plan") or {}).get("name") or "Free"),
            "account_name": user["name"] or user["email"],
            "domain_name": self.server.service.public_host(),
            "session_duration": round(settings.session_duration_seconds * 1e9),
        }

    def route_current_user(self, body, params):
        user, _ = self._token_user()
        return 200, self.server.service.store.user_json(user["id"])

    def route_tunnel(self, body, params):
        user, _ = self._token_user()
        tunnel = self.server.service.store.tunnel(_identifier(params["id"]))
        if tunnel is None:
            raise HttpError(404, "NotFound", "no such tunnel")
        if tunnel["user_id"] != user["id"]:
            raise HttpError(403, "Forbidden", "the tunnel belongs to another account")
        return 200, {k: tunnel[k] for k in ("id", "uid", "os", "active", "public_url",
                                            "protocol", "location", "forwards_to",
                                            "created_at", "started_at")}

    def route_settings(self, body, params):
        settings = self.server.service.store.settings
        return 200, {"locations": list(settings.locations), "banner": settings.settings_banner,
                     "version": settings.newest_version}

    def route_domain_list(self, body, params):
        user = self._key_user()
        domains = self.server.service.store.list_domains(user["id"])
        if body.strip():
            paging = _json_object(body, "the list request")
            size = _field(paging, "page_size", int, 0)
            page = _field(paging, "page", int, 0)
            if size < 0 or page < 0:
                raise HttpError(400, "BadRequest", "page and page_size must not be negative")
            if size:
                start = max(page - 1, 0) * size
                domains = domains[start:start + size]
        return 200, domains

    def route_domain_add(self, body, params):
        user = self._key_user()
        request = _json_object(body, "the reservation request")
        location = _field(request, "location", str, "")
        subdomain = _field(request, "subdomain", str, "")
        self._check_location(location)
        if not store.is_dns_label(subdomain):
            raise HttpError(400, "BadRequest", f"invalid subdomain {subdomain!r}")
        record, error = self.server.service.store.add_domain(user["id"], location, subdomain)
        if error:
            raise HttpError(*error)
        return 200, record

    def route_domain_delete(self, body, params):
        user = self._key_user()
        if not self.server.service.store.delete_domain(user["id"], _identifier(params["id"])):
            raise HttpError(404, "NotFound", "no such domain")
        return 204, None

    def _check_location(self, location):
        if not location:
            raise HttpError(400, "BadRequest", "location is required")
        if location not in self.server.service.store.settings.locations:
            raise HttpError(400, "BadRequest", f"unknown location {location!r}")


def _body_fields(body):
    """The journal's view of a body: text when it is UTF-8, else base64."""
    try:
        return {"body": body.decode("utf-8")}
    except UnicodeDecodeError:
        return {"body": None, "body_base64": base64.b64encode(body).decode("ascii")}
