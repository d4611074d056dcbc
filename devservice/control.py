"""The control interface for tests: script faults, change state, read journals.

JSON in, JSON out, on its own loopback port. README.md lists the routes.
"""

import json
import re
import urllib.parse

from . import httpjson
from .config import ConfigError
from .faults import FaultError
from .hostkeys import ALGORITHMS
from .httpjson import HttpError

DROP_MODES = ("close", "reset", "freeze")


def _body_json(body):
    if not body.strip():
        return {}
    try:
        return json.loads(body)
    except (ValueError, UnicodeDecodeError) as e:
        raise HttpError(400, "BadRequest", f"invalid JSON body: {e}") from None


def _object(value):
    if not isinstance(value, dict):
        raise HttpError(400, "BadRequest", "the body must be a JSON object")
    return value


class ControlHandler(httpjson.JsonHandler):
    def dispatch(self):
        try:
            body = self.read_body()
            url = urllib.parse.urlsplit(self.path)
            query = dict(urllib.parse.parse_qsl(url.query))
            for method, pattern, name in ROUTES:
                found = re.fullmatch(pattern, url.path)
                if found and method == self.command:
                    result = getattr(self, name)(_body_json(body), query, *found.groups())
                    self.send_json(200, result)
                    return
            raise HttpError(404, "NotFound", "no such control route; GET / lists them")
        except (FaultError, ConfigError, ValueError) as e:
            self.send_error_json(HttpError(400, "BadRequest", str(e)))
        except HttpError as e:
            self.send_error_json(e)

    @property
    def service(self):
        return self.server.service

    def index(self, body, query):
        return {"routes": [f"{method} {pattern}" for method, pattern, _ in ROUTES]}

    def health(self, body, query):
        return {"ok": True}

    def reset(self, body, query):
        self.service.reset()
        return {"ok": True}

    # --- REST faults and journal ---

    def faults_list(self, body, query):
        return self.service.faults.pending()

    def faults_add(self, body, query):
        faults = body if isinstance(body, list) else [_object(body)]
        return {"queued": self.service.faults.add(faults)}

    def faults_clear(self, body, query):
        self.service.faults.clear()
        return {"ok": True}

    def requests_list(self, body, query):
        entries = self.service.requests.entries()
        if "route" in query:
            entries = [e for e in entries if e["route"] == query["route"]]
        return entries

    def requests_clear(self, body, query):
        self.service.requests.clear()
        return {"ok": True}

    # --- service state ---

    def config_get(self, body, query):
        return self.service.store.settings.as_json()

    def config_set(self, body, query):
        with self.service.store.lock:
            self.service.store.settings.update(_object(body))
            return self.service.store.settings.as_json()

    def users_list(self, body, query):
        return self.service.store.list_users()

    def users_put(self, body, query):
        return self.service.store.put_user(_object(body))

    def tunnels_list(self, body, query):
        return self.service.store.list_tunnels()

    def tunnels_set(self, body, query, which):
        values = _object(body)
        if set(values) != {"active"} or not isinstance(values["active"], bool):
            raise HttpError(400, "BadRequest", 'the body must be {"active": true|false}')
        tunnel_id = None if which == "all" else int(which)
        changed = self.service.store.set_tunnel(tunnel_id, active=values["active"])
        if not changed and tunnel_id is not None:
            raise HttpError(404, "NotFound", "no such tunnel")
        return {"changed": changed}

    # --- tunnel node ---

    def ssh_sessions(self, body, query):
        return self.service.node.sessions()

    def ssh_drop(self, body, query):
        values = _object(body)
        mode = values.get("mode", "close")
        if mode not in DROP_MODES:
            raise HttpError(400, "BadRequest", f"mode must be one of {', '.join(DROP_MODES)}")
        session = values.get("session")
        if session is not None and (not isinstance(session, int) or isinstance(session, bool)):
            raise HttpError(400, "BadRequest", "session must be the id of an SSH session")
        return {"dropped": self.service.node.drop(mode, session)}

    def ssh_switch_get(self, body, query, name):
        return self.service.switches[name.replace("-", "_")].state()

    def ssh_switch_set(self, body, query, name):
        return self.service.switches[name.replace("-", "_")].set(body)

    def ssh_host_key(self, body, query):
        return self.service.host_key_json()

    def ssh_host_key_replace(self, body, query):
        algorithm = _object(body).get("algorithm", "ed25519")
        if algorithm not in ALGORITHMS:
            raise HttpError(400, "BadRequest", f"algorithm must be one of {', '.join(ALGORITHMS)}")
        return self.service.host_keys.replace(algorithm)

    def ssh_events(self, body, query):
        return self.service.events.entries()

    def ssh_events_clear(self, body, query):
        self.service.events.clear()
        return {"ok": True}


_SWITCH = r"/ssh/(server-info|forward|auth)"
ROUTES = [
    ("GET", r"/", "index"),
    ("GET", r"/health", "health"),
    ("POST", r"/reset", "reset"),
    ("GET", r"/faults", "faults_list"),
    ("POST", r"/faults", "faults_add"),
    ("DELETE", r"/faults", "faults_clear"),
    ("GET", r"/requests", "requests_list"),
    ("DELETE", r"/requests", "requests_clear"),
    ("GET", r"/config", "config_get"),
    ("POST", r"/config", "config_set"),
    ("GET", r"/users", "users_list"),
    ("POST", r"/users", "users_put"),
    ("GET", r"/tunnels", "tunnels_list"),
    ("POST", r"/tunnels/(all|[0-9]+)", "tunnels_set"),
    ("GET", r"/ssh/sessions", "ssh_sessions"),
    ("POST", r"/ssh/drop", "ssh_drop"),
    ("GET", _SWITCH, "ssh_switch_get"),
    ("POST", _SWITCH, "ssh_switch_set"),
    ("GET", r"/ssh/host-key", "ssh_host_key"),
    ("POST", r"/ssh/host-key", "ssh_host_key_replace"),
    ("GET", r"/ssh/events", "ssh_events"),
    ("DELETE", r"/ssh/events", "ssh_events_clear"),
]
