"""Scripted misbehaviour: REST faults, node switches, and the journals tests read.

A Fault applies to the next `count` calls of one route (or of any route with
"*"), in the order the faults were queued. A Switch changes how the node
answers one kind of SSH request, for the next `count` requests or until reset.
"""

import copy
import http
import json
import threading

ROUTES = ("connect", "current_user", "tunnel", "settings",
          "domain_list", "domain_add", "domain_delete")

FAULT_KEYS = {"route", "count", "status", "retry_after", "body", "content_type",
              "code", "error", "delay", "drop"}
DROP_MODES = ("close", "reset")


class FaultError(ValueError):
    pass


def error_code(status):
    """The ServerError code a real service would use for an HTTP status."""
    if status == 401:
        return "AuthorizationRequired"
    try:
        return http.HTTPStatus(status).phrase.replace(" ", "").replace("-", "")
    except ValueError:
        return f"Status{status}"


class Fault:
    def __init__(self, raw):
        if not isinstance(raw, dict):
            raise FaultError("a fault must be a JSON object")
        unknown = set(raw) - FAULT_KEYS
        if unknown:
            raise FaultError(f"unknown fault keys: {', '.join(sorted(unknown))}")
        self.route = raw.get("route", "*")
        if self.route != "*" and self.route not in ROUTES:
            raise FaultError(f"route must be '*' or one of {', '.join(ROUTES)}")
        self.count = _integer(raw, "count", 1, minimum=1)
        self.status = raw.get("status")
        if self.status is not None:
            self.status = _integer(raw, "status", None, minimum=100, maximum=599)
        retry_after = raw.get("retry_after")
        self.retry_after = None if retry_after is None else str(retry_after)
        self.body = raw.get("body")
        self.content_type = raw.get("content_type")
        self.code = raw.get("code")
        self.error = raw.get("error")
        self.delay = raw.get("delay", 0)
        if isinstance(self.delay, bool) or not isinstance(self.delay, (int, float)) \
                or not 0 <= self.delay <= 600:
            raise FaultError("delay must be a number of seconds from 0 to 600")
        self.drop = raw.get("drop")
        if self.drop is True:
            self.drop = "close"
        if self.drop not in (None, False) + DROP_MODES:
            raise FaultError("drop must be true, 'close' or 'reset'")
        if self.status is None and not self.delay and not self.drop:
            raise FaultError("a fault needs a status, a delay or a drop")
        if self.body is not None and self.status is None:
            raise FaultError("a body needs a status")

    def response(self):
        """(status, body bytes, content type, extra headers) of the scripted answer."""
        if isinstance(self.body, str):
            body = self.body.encode("utf-8")
            content_type = self.content_type or "text/plain; charset=utf-8"
        else:
            payload = self.body
            if payload is None:
                payload = {"code": self.code if self.code is not None else error_code(self.status),
                           "error": self.error if self.error is not None else "injected fault"}
            body = _compact(payload)
            content_type = self.content_type or "application/json"
        headers = [("Retry-After", self.retry_after)] if self.retry_after is not None else []
        return self.status, body, content_type, headers

    def as_json(self):
        return {"route": self.route, "count": self.count, "status": self.status,
                "retry_after": self.retry_after, "delay": self.delay, "drop": self.drop or None}


def _compact(value):
    return json.dumps(value, separators=(",", ":")).encode("utf-8")


def _integer(raw, key, default, minimum=None, maximum=None):
    value = raw.get(key, default)
    if isinstance(value, bool) or not isinstance(value, int):
        raise FaultError(f"{key} must be an integer")
    if (minimum is not None and value < minimum) or (maximum is not None and value > maximum):
        raise FaultError(f"{key} out of range")
    return value


class FaultQueue:
    def __init__(self):
        self._lock = threading.Lock()
        self._faults = []

    def add(self, raw_faults):
        parsed = [Fault(raw) for raw in raw_faults]
        with self._lock:
            self._faults.extend(parsed)
        return len(parsed)

    def take(self, route):
        """The fault for this call, if one is queued; uses up one of its count."""
        with self._lock:
            for fault in self._faults:
                if fault.route in ("*", route):
                    fault.count -= 1
                    if fault.count == 0:
                        self._faults.remove(fault)
                    return fault
            return None

    def pending(self):
        with self._lock:
            return [f.as_json() for f in self._faults]

    def clear(self):
        with self._lock:
            self._faults.clear()


class Switch:
    """How the node answers one kind of request: "ok" or one of the given modes."""

    def __init__(self, name, modes):
        self.name = name
        self.modes = ("ok",) + tuple(modes)
        self._lock = threading.Lock()
        self.clear()

    def set(self, raw):
        if not isinstance(raw, dict) or raw.get("mode") not in self.modes:
            raise FaultError(f"{self.name}: mode must be one of {', '.join(self.modes)}")
        unknown = set(raw) - {"mode", "count", "data"}
        if unknown:
            raise FaultError(f"unknown keys: {', '.join(sorted(unknown))}")
        count = raw.get("count")
        if count is not None:
            count = _integer(raw, "count", None, minimum=1)
        data = raw.get("data")
        if data is not None and not isinstance(data, str):
            raise FaultError("data must be a text")
        with self._lock:
            self._mode, self._count, self._data = raw["mode"], count, data
        return self.state()

    def take(self):
        """(mode, data) for the request now being answered."""
        with self._lock:
            mode, data = self._mode, self._data
            if self._count is not None:
                self._count -= 1
                if self._count == 0:
                    self._mode, self._count, self._data = "ok", None, None
            return mode, data

    def state(self):
        with self._lock:
            return {"mode": self._mode, "count": self._count, "data": self._data}

    def clear(self):
        with self._lock:
            self._mode, self._count, self._data = "ok", None, None


class Journal:
    """Append-only record of what peers sent, for tests to read back in order."""

    def __init__(self):
        self._lock = threading.Lock()
        self._entries = []
        self._seq = 0  # keeps counting across clears, so entries never share a number

    def append(self, entry):
        with self._lock:
            self._seq += 1
            entry["seq"] = self._seq
            self._entries.append(entry)
            return entry

    def update(self, entry, **values):
        with self._lock:
            entry.update(values)

    def entries(self):
        with self._lock:
            return copy.deepcopy(self._entries)

    def clear(self):
        with self._lock:
            self._entries.clear()
