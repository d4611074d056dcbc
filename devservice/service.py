"""Wires the store, the REST API, the tunnel node and the control interface together."""

import itertools
import os
import secrets
import shutil
import tempfile
import threading

from . import api, control, httpjson, tls
from .faults import FaultQueue, Journal, Switch
from .hostkeys import HostKeys, describe
from .node import Node
from .store import Store


def _host_for_url(host):
    return f"[{host}]" if ":" in host else host


class Service:
    def __init__(self, service_config, host="127.0.0.1", api_port=0, control_port=0,
                 ssh_port=0, tls_hosts=None, ca_file=None, host_key_path=None,
                 host_key_algorithm="ed25519"):
        self.config = service_config
        self.host = host
        self.store = Store(service_config)
        self.faults = FaultQueue()
        self.requests = Journal()
        self.events = Journal()
        self.switches = {
            "server_info": Switch("server-info", ("refuse", "garble", "silent")),
            "forward": Switch("tcpip-forward", ("refuse",)),
            "auth": Switch("auth", ("refuse",)),
        }
        self._cookies = itertools.count(1)
        self.state_dir = tempfile.mkdtemp(prefix="lumo-devservice-")
        self.ca_file = None
        tls_context = None
        if tls_hosts:
            self.ca_file = os.path.abspath(ca_file or os.path.join(self.state_dir, "ca.pem"))
            tls_context = tls.server_context(self.state_dir, self.ca_file, tls_hosts)
        self.host_keys = HostKeys(host_key_algorithm, host_key_path)
        self.node = Node(host, ssh_port, self.store, self.host_keys, self.switches,
                         self.events, self.public_host)
        self.api_server = httpjson.Server((host, api_port), api.ApiHandler, self, tls_context)
        self.control_server = httpjson.Server((host, control_port), control.ControlHandler,
                                              self)
        self._threads = []

    # --- addresses ---

    def public_host(self):
        return self.store.settings.public_host or self.host

    def node_address(self):
        return f"{_host_for_url(self.host)}:{self.node.port}"

    def api_url(self):
        scheme = "https" if self.ca_file else "http"
        port = self.api_server.server_address[1]
        return f"{scheme}://{_host_for_url(self.host)}:{port}{self.config.api_prefix}"

    def addresses(self):
        token, api_key = self.config.credentials()
        return {
            "api": self.api_url(),
            "control": f"http://{_host_for_url(self.host)}:"
                       f"{self.control_server.server_address[1]}",
            "ssh": self.node_address(),
            "ca_file": self.ca_file,
            "token": token,
            "api_key": api_key,
            "host_key": self.host_key_json()["public_key"],
            "pid": os.getpid(),
        }

    def host_key_json(self):
        return describe(self.host_keys.current())

    def new_cookie(self):
        return f"{next(self._cookies)}.{secrets.token_hex(8)}"

    # --- lifetime ---

    def start(self):
        self.node.start()
        for server in (self.api_server, self.control_server):
            thread = threading.Thread(target=server.serve_forever, daemon=True,
                                      kwargs={"poll_interval": 0.2})
            thread.start()
            self._threads.append(thread)

    def reset(self):
        """Back to the state at start: configuration, faults, switches, journals, host key."""
        self.store.reset()
        self.faults.clear()
        for switch in self.switches.values():
            switch.clear()
        self.requests.clear()
        self.events.clear()
        self.host_keys.reset()

    def stop(self):
        self.node.stop()
        for server in (self.api_server, self.control_server):
            server.shutdown()
            server.server_close()
        for thread in self._threads:
            thread.join(timeout=5)
        shutil.rmtree(self.state_dir, ignore_errors=True)
