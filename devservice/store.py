"""The service's runtime state: users, tunnels, reservations, one-time passwords.

One lock guards everything; callers get copies, never the live records.
Secrets (tokens, API keys, one-time passwords) are compared in constant time,
and every candidate is compared so that the time does not tell which matched.
"""

import copy
import hmac
import re
import secrets
import threading
import uuid

from . import config

_DNS_LABEL = re.compile(config.DNS_LABEL_PATTERN)

# Passwords handed out but never used are forgotten, oldest first, beyond this many.
MAX_PENDING_PASSWORDS = 1000

USER_RECORD_KEYS = ("id", "name", "active", "email", "is_admin", "created_at",
                    "subscription", "is_email_verified")


def is_dns_label(text):
    return bool(_DNS_LABEL.fullmatch(text))


def _find_secret(candidates, presented):
    """Index of the first candidate equal to presented, comparing all of them."""
    found = None
    given = presented.encode("utf-8", "surrogateescape")
    for index, secret in enumerate(candidates):
        if hmac.compare_digest(secret.encode("utf-8", "surrogateescape"), given) and found is None:
            found = index
    return found


class Store:
    def __init__(self, service_config):
        self._initial = service_config
        self.lock = threading.RLock()
        self._next_tunnel_id = 1001
        self._next_domain_id = 1
        self._load()

    def _load(self):
        cfg = self._initial
        self.settings = copy.deepcopy(cfg.settings)
        self.users = {}
        self.domains = []  # reservations of every user, in the order made
        for user in copy.deepcopy(cfg.users):
            for domain in user.pop("domains"):
                self._place_domain(user["id"], domain)
            self.users[user["id"]] = user
        self.tunnels = {}
        self._passwords = []  # (password, tunnel id), oldest first

    def reset(self):
        with self.lock:
            self._load()

    # --- users ---

    def put_user(self, raw):
        with self.lock:
            user = config.normalise_user(raw, max(self.users, default=0) + 1)
            self.domains = [d for d in self.domains if d["user_id"] != user["id"]]
            for domain in user.pop("domains"):
                self._place_domain(user["id"], domain)
            self.users[user["id"]] = user
            return self.user_json(user["id"])

    def list_users(self):
        with self.lock:
            return [copy.deepcopy(u) for u in self.users.values()]

    def _user_by_secret(self, kind, presented):
        with self.lock:
            pairs = [(uid, s) for uid, u in self.users.items() for s in u[kind]]
            index = _find_secret([s for _, s in pairs], presented)
            return None if index is None else copy.deepcopy(self.users[pairs[index][0]])

    def user_by_token(self, token):
        return self._user_by_secret("tokens", token)

    def user_by_api_key(self, key):
        return self._user_by_secret("api_keys", key)

    def user_json(self, user_id):
        with self.lock:
            user = self.users[user_id]
            record = {key: copy.deepcopy(user[key]) for key in USER_RECORD_KEYS}
            tokens = user["tokens"]
            record["token"] = ({"token": tokens[0], "created_at": user["created_at"]}
                               if tokens else None)
            return record

    # --- tunnels and one-time passwords ---

    def open_tunnel(self, user_id, options):
        """Record a tunnel for a connect call and issue its one-time password."""
        with self.lock:
            tunnel_id = self._next_tunnel_id
            self._next_tunnel_id += 1
            stamp = config.now_rfc3339()
            self.tunnels[tunnel_id] = {
                "id": tunnel_id,
                "uid": uuid.uuid4().hex,
                "os": options["os"],
                "active": True,
                "public_url": "",
                "protocol": options["protocol"],
                "location": options["location"],
                "forwards_to": options["forwards_to"],
                "created_at": stamp,
                "started_at": stamp,
                "user_id": user_id,
                "subdomain": options["subdomain"],
            }
            password = self.settings.node_password or secrets.token_urlsafe(24)
            self._passwords.append((password, tunnel_id))
            del self._passwords[:-MAX_PENDING_PASSWORDS]
            return copy.deepcopy(self.tunnels[tunnel_id]), password

    def redeem_password(self, presented):
        """The tunnel that a one-time password was issued for; the password is used up."""
        with self.lock:
            index = _find_secret([p for p, _ in self._passwords], presented)
            if index is None:
                return None
            _, tunnel_id = self._passwords.pop(index)
            return copy.deepcopy(self.tunnels.get(tunnel_id))

    def tunnel(self, tunnel_id):
        with self.lock:
            found = self.tunnels.get(tunnel_id)
            return copy.deepcopy(found) if found else None

    def list_tunnels(self):
        with self.lock:
            return [copy.deepcopy(t) for t in self.tunnels.values()]

    def set_tunnel(self, tunnel_id, **values):
        """Change fields of one tunnel, or of every tunnel when tunnel_id is None."""
        with self.lock:
            ids = list(self.tunnels) if tunnel_id is None else [tunnel_id]
            changed = 0
            for tid in ids:
                if tid in self.tunnels:
                    self.tunnels[tid].update(values)
                    changed += 1
            return changed

    # --- reservations ---

    def _place_domain(self, user_id, item):
        record = {
            "id": item.get("id") or self._next_domain_id,
            "domain": item["domain"],
            "type": item.get("type", "static"),
            "location": item.get("location", "ru"),
            "created_at": item.get("created_at") or config.now_rfc3339(),
            "user_id": user_id,
        }
        self._next_domain_id = max(self._next_domain_id, record["id"]) + 1
        self.domains.append(record)
        return record

    @staticmethod
    def domain_json(record):
        return {k: record[k] for k in ("id", "domain", "type", "location", "created_at")}

    def list_domains(self, user_id):
        with self.lock:
            return [self.domain_json(d) for d in self.domains if d["user_id"] == user_id]

    def reserved_by_other(self, user_id, subdomain):
        name = subdomain + self.settings.domain_suffix
        with self.lock:
            return any(d["domain"] in (subdomain, name) and d["user_id"] != user_id
                       for d in self.domains)

    def add_domain(self, user_id, location, subdomain):
        """Returns (record, None) or (None, (status, code, description))."""
        with self.lock:
            name = subdomain + self.settings.domain_suffix
            if any(d["domain"] == name for d in self.domains):
                return None, (409, "Conflict", f"domain {name} is already reserved")
            limit = self.users[user_id]["domain_limit"]
            if limit and sum(d["user_id"] == user_id for d in self.domains) >= limit:
                return None, (403, "DomainLimitReached",
                              f"your plan allows {limit} reserved domain(s)")
            record = self._place_domain(user_id, {"domain": name, "type": "static",
                                                  "location": location})
            return self.domain_json(record), None

    def delete_domain(self, user_id, domain_id):
        with self.lock:
            for index, d in enumerate(self.domains):
                if d["id"] == domain_id and d["user_id"] == user_id:
                    del self.domains[index]
                    return True
            return False
