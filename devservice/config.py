"""Service configuration: JSON file and flags turned into plain records.

Nothing here touches a socket; the store and the node read these records.
Times are kept as the text the file gave, so that an offset such as +03:00
reaches the client exactly as written.
"""

import copy
import datetime
import json
import secrets
from dataclasses import dataclass, field

DNS_LABEL_PATTERN = r"^[a-z]([-a-z0-9]*[a-z0-9]){0,62}$"


class ConfigError(Exception):
    pass


def now_rfc3339():
    stamp = datetime.datetime.now(datetime.timezone.utc)
    return stamp.isoformat(timespec="microseconds").replace("+00:00", "Z")


@dataclass
class Settings:
    """Values a test may change while the service runs (control route /config)."""

    locations: list = field(default_factory=lambda: ["ru"])
    newest_version: str = "0.0.0"
    settings_banner: str = ""
    connect_banner: str = ""
    session_duration_seconds: float = 0.0
    # Empty: the connect reply names our own node and hands out a fresh password.
    node_address: str = ""
    node_password: str = ""
    public_host: str = ""
    domain_suffix: str = ""
    cookies: bool = True

    def update(self, values):
        checked = {}
        for key, value in values.items():
            if key not in self.__dataclass_fields__:
                raise ConfigError(f"unknown setting {key!r}")
            checked[key] = _coerce(key, value, getattr(self, key))
        for key, value in checked.items():
            setattr(self, key, value)

    def as_json(self):
        return {key: copy.deepcopy(getattr(self, key)) for key in self.__dataclass_fields__}


def _coerce(key, value, current):
    if isinstance(current, bool):
        if not isinstance(value, bool):
            raise ConfigError(f"{key} must be true or false")
        return value
    if isinstance(current, float):
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise ConfigError(f"{key} must be a number")
        return float(value)
    if isinstance(current, list):
        if not isinstance(value, list) or not all(isinstance(v, str) for v in value):
            raise ConfigError(f"{key} must be a list of texts")
        return list(value)
    if not isinstance(value, str):
        raise ConfigError(f"{key} must be a text")
    return value


USER_DEFAULTS = {
    "name": "",
    "email": "",
    "active": True,
    "is_admin": False,
    "is_email_verified": True,
    "subscription": None,
    "tokens": [],
    "api_keys": [],
    "domains": [],
    "domain_limit": 0,
}

DOMAIN_DEFAULTS = {"type": "static", "location": "ru"}


def normalise_user(raw, fallback_id):
    """A user record of the config with every key present; raises ConfigError."""
    if not isinstance(raw, dict):
        raise ConfigError("a user must be a JSON object")
    unknown = set(raw) - set(USER_DEFAULTS) - {"id", "created_at"}
    if unknown:
        raise ConfigError(f"unknown user keys: {', '.join(sorted(unknown))}")
    user = copy.deepcopy(USER_DEFAULTS)
    user.update(copy.deepcopy(raw))
    user.setdefault("id", fallback_id)
    user.setdefault("created_at", now_rfc3339())
    if not isinstance(user["id"], int) or isinstance(user["id"], bool):
        raise ConfigError("user id must be an integer")
    for key in ("tokens", "api_keys"):
        values = user[key]
        if not isinstance(values, list) or not all(isinstance(v, str) and v for v in values):
            raise ConfigError(f"user {user['id']}: {key} must be a list of non-empty texts")
    if user["subscription"] is not None and not isinstance(user["subscription"], dict):
        raise ConfigError(f"user {user['id']}: subscription must be an object or null")
    domains = []
    for item in user["domains"]:
        if not isinstance(item, dict) or not isinstance(item.get("domain"), str):
            raise ConfigError(f"user {user['id']}: each domain needs a text 'domain'")
        domain = dict(DOMAIN_DEFAULTS)
        domain.update(item)
        domains.append(domain)
    user["domains"] = domains
    return user


@dataclass
class ServiceConfig:
    users: list
    settings: Settings
    api_prefix: str = ""

    def credentials(self):
        """The first user's first token and API key, for the start-up line."""
        first = self.users[0] if self.users else {}
        tokens = first.get("tokens") or [""]
        keys = first.get("api_keys") or [""]
        return tokens[0], keys[0]


def demo_user():
    # Random per start rather than a well-known value: the start-up line prints them.
    return {
        "id": 1,
        "name": "demo",
        "email": "demo@example.test",
        "tokens": ["demo-token-" + secrets.token_hex(8)],
        "api_keys": ["demo-key-" + secrets.token_hex(8)],
    }


SETTINGS_KEYS = set(Settings.__dataclass_fields__)


def load(path=None, overrides=None):
    """Build the ServiceConfig from an optional JSON file and flag overrides.

    overrides: dict of setting names to values plus the special keys
    "token", "api_key" (replace the first user's credentials) and "api_prefix".
    """
    raw = {}
    if path:
        try:
            with open(path, encoding="utf-8") as f:
                raw = json.load(f)
        except OSError as e:
            raise ConfigError(f"cannot read {path}: {e.strerror}") from e
        except json.JSONDecodeError as e:
            raise ConfigError(f"{path}: invalid JSON: {e}") from e
        if not isinstance(raw, dict):
            raise ConfigError(f"{path}: the top level must be a JSON object")
    overrides = dict(overrides or {})

    unknown = set(raw) - SETTINGS_KEYS - {"users", "api_prefix"}
    if unknown:
        raise ConfigError(f"unknown configuration keys: {', '.join(sorted(unknown))}")

    raw_users = raw.get("users")
    if raw_users is None:
        raw_users = [demo_user()]
    if not isinstance(raw_users, list):
        raise ConfigError("users must be a list")
    users = [normalise_user(u, i + 1) for i, u in enumerate(raw_users)]
    ids = [u["id"] for u in users]
    if len(set(ids)) != len(ids):
        raise ConfigError("user ids must be unique")

    for key, name in (("token", "tokens"), ("api_key", "api_keys")):
        value = overrides.pop(key, None)
        if value:
            if not users:
                raise ConfigError(f"--{key.replace('_', '-')} needs at least one user")
            users[0][name] = [value]

    settings = Settings()
    settings.update({k: v for k, v in raw.items() if k in SETTINGS_KEYS})
    api_prefix = overrides.pop("api_prefix", None)
    if api_prefix is None:
        api_prefix = raw.get("api_prefix", "")
    settings.update({k: v for k, v in overrides.items() if v is not None})

    if not isinstance(api_prefix, str):
        raise ConfigError("api_prefix must be a text")
    api_prefix = "/" + api_prefix.strip("/") if api_prefix.strip("/") else ""
    return ServiceConfig(users=users, settings=settings, api_prefix=api_prefix)
