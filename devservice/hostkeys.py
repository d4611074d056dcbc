"""The tunnel node's host key: made or loaded at start, replaceable while running.

A replaced key is used for SSH connections made afterwards; connections
already open keep the key they were made with.
"""

import base64
import hashlib
import io
import os
import threading

import paramiko
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519

from .tls import write_private

ALGORITHMS = ("ed25519", "ecdsa", "rsa")
_CLASSES = (paramiko.Ed25519Key, paramiko.ECDSAKey, paramiko.RSAKey)


def generate(algorithm):
    """(paramiko key, its private key text) of a fresh key."""
    if algorithm == "ed25519":
        # paramiko can neither generate nor write Ed25519 keys; it reads the OpenSSH form.
        text = ed25519.Ed25519PrivateKey.generate().private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.OpenSSH,
            serialization.NoEncryption()).decode("ascii")
        return paramiko.Ed25519Key(file_obj=io.StringIO(text)), text
    if algorithm == "ecdsa":
        key = paramiko.ECDSAKey.generate()
    elif algorithm == "rsa":
        key = paramiko.RSAKey.generate(2048)
    else:
        raise ValueError(f"host key algorithm must be one of {', '.join(ALGORITHMS)}")
    out = io.StringIO()
    key.write_private_key(out)
    return key, out.getvalue()


def load(path):
    """A private key from an OpenSSH or PEM file, of any supported type."""
    with open(path, encoding="ascii") as f:
        text = f.read()
    for cls in _CLASSES:
        try:
            return cls(file_obj=io.StringIO(text))
        except (paramiko.SSHException, ValueError):
            continue
    raise ValueError(f"{path}: not an Ed25519, ECDSA or RSA private key")


def describe(key):
    """What a client records about a key: the known_hosts form and the fingerprint."""
    digest = hashlib.sha256(key.asbytes()).digest()
    return {
        "algorithm": key.get_name(),
        "public_key": f"{key.get_name()} {key.get_base64()}",
        "fingerprint": "SHA256:" + base64.b64encode(digest).decode("ascii").rstrip("="),
    }


class HostKeys:
    def __init__(self, algorithm="ed25519", path=None):
        if path and os.path.exists(path):
            self._initial = load(path)
        else:
            self._initial, text = generate(algorithm)
            if path:
                write_private(path, text.encode("ascii"))
        self._current = self._initial
        self._lock = threading.Lock()

    def current(self):
        with self._lock:
            return self._current

    def replace(self, algorithm):
        key, _ = generate(algorithm)
        with self._lock:
            self._current = key
        return describe(key)

    def reset(self):
        with self._lock:
            self._current = self._initial
