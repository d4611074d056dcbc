"""Clients of the service for its own tests: REST calls and a raw-capable SSH client."""

import json
import queue
import struct
import threading

import paramiko
import requests
from paramiko.common import cMSG_GLOBAL_REQUEST


def rest(svc, method, path, token=None, api_key=None, body=None, headers=None, **kwargs):
    """One REST call; body is JSON-encoded when it is not bytes."""
    all_headers = dict(headers or {})
    if token is not None:
        all_headers["X-Lumo-User-Token"] = token
    if api_key is not None:
        all_headers["Authentication"] = f"Bearer {api_key}"
    data = None
    if body is not None:
        data = body if isinstance(body, bytes) else json.dumps(body).encode() + b"\n"
        all_headers.setdefault("Content-Type", "application/json")
    return requests.request(method, svc.api + path, data=data, headers=all_headers,
                            timeout=30, **kwargs)


def connect_request(token, protocol="tcp", **fields):
    """A connect body as the client sends it; fields override any key."""
    body = {"client_version": 1, "forwards_to": "127.0.0.1:5432", "protocol": protocol,
            "location": "ru", "subdomain": "", "token": token, "os": "linux", "arch": "amd64"}
    body.update(fields)
    return body


def connect(svc, token="alice-token", protocol="tcp", **fields):
    answer = rest(svc, "POST", "/v1/connect", token=token,
                  body=connect_request(token, protocol, **fields))
    assert answer.status_code == 200, answer.text
    return answer.json()


class NoReply(Exception):
    pass


class TunnelSsh:
    """A paramiko client that speaks to the node the way the lumo client does."""

    def __init__(self, address, password=None, user="lumo"):
        host, _, port = address.rpartition(":")
        self.transport = paramiko.Transport((host, int(port)))
        self.transport.start_client(timeout=10)
        self.host_key = self.transport.get_remote_server_key()
        self.channels = queue.Queue()
        self.transport._tcp_handler = lambda chan, origin, server: \
            self.channels.put((chan, origin, server))
        if password is not None:
            self.transport.auth_password(user, password)

    @classmethod
    def for_tunnel(cls, svc, protocol="tcp", token="alice-token"):
        reply = connect(svc, token=token, protocol=protocol)
        client = cls(reply["address"], reply["token"])
        client.reply = reply
        return client

    def global_request(self, name, data, timeout=5.0):
        """Send raw request data; returns the raw reply data, or None on failure."""
        t = self.transport
        message = paramiko.Message()
        message.add_byte(cMSG_GLOBAL_REQUEST)
        message.add_string(name)
        message.add_boolean(True)
        message.add_bytes(data)
        t.completion_event = threading.Event()
        t._send_user_message(message)
        if not t.completion_event.wait(timeout):
            raise NoReply(name)
        response = t.global_response
        return None if response is None else response.get_remainder()

    def forward(self, address="127.0.0.1", port=0):
        data = struct.pack(">I", len(address)) + address.encode() + struct.pack(">I", port)
        reply = self.global_request("tcpip-forward", data)
        assert reply is not None and len(reply) == 4, reply
        return struct.unpack(">I", reply)[0]

    def server_info(self, protocol="tcp"):
        return self.global_request("server-info", json.dumps(
            {"protocol": protocol}, separators=(",", ":")).encode())

    def accept(self, timeout=10):
        chan, origin, server = self.channels.get(timeout=timeout)
        return chan

    def close(self):
        self.transport.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
