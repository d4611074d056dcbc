"""Command line of the development service: parse flags, start, print addresses, serve."""

import argparse
import json
import logging
import signal
import sys
import threading

from . import config
from .hostkeys import ALGORITHMS
from .service import Service

EXIT_USAGE = 2


def parse_args(argv):
    p = argparse.ArgumentParser(
        prog="devservice",
        description="Local stand-in for the lumo service: REST API, tunnel node and a "
                    "control interface for tests. Prints one JSON line with its addresses.")
    p.add_argument("--config", metavar="FILE", help="JSON configuration (see README.md)")
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (default %(default)s)")
    p.add_argument("--api-port", type=int, default=0, metavar="PORT")
    p.add_argument("--control-port", type=int, default=0, metavar="PORT")
    p.add_argument("--ssh-port", type=int, default=0, metavar="PORT")
    p.add_argument("--token", help="tunnel token of the first user")
    p.add_argument("--api-key", help="API key of the first user")
    p.add_argument("--newest-version", help="newest release advertised by the settings call")
    p.add_argument("--connect-banner", help="banner handed out by the connect call")
    p.add_argument("--session-duration", type=float, metavar="SECONDS",
                   help="session limit handed out by the connect call (0: none)")
    p.add_argument("--node-address", metavar="HOST:PORT",
                   help="node address handed out by the connect call instead of our own")
    p.add_argument("--node-password",
                   help="fixed password handed out by the connect call instead of fresh ones")
    p.add_argument("--public-host", help="host name used in public URLs")
    p.add_argument("--api-prefix", metavar="PATH", help="serve the REST API under this path")
    p.add_argument("--tls", action="store_true",
                   help="serve the REST API over HTTPS with a CA made at start")
    p.add_argument("--tls-hosts", default="127.0.0.1,localhost", metavar="LIST",
                   help="names in the server certificate (default %(default)s)")
    p.add_argument("--ca-file", metavar="FILE", help="where to write the CA certificate")
    p.add_argument("--host-key", metavar="FILE",
                   help="node host key: loaded if the file exists, else made and saved there")
    p.add_argument("--host-key-type", choices=ALGORITHMS, default="ed25519")
    p.add_argument("--log-level", default="warning",
                   choices=("debug", "info", "warning", "error"))
    return p.parse_args(argv)


def _overrides(args):
    return {
        "token": args.token,
        "api_key": args.api_key,
        "api_prefix": args.api_prefix,
        "newest_version": args.newest_version,
        "connect_banner": args.connect_banner,
        "session_duration_seconds": args.session_duration,
        "node_address": args.node_address,
        "node_password": args.node_password,
        "public_host": args.public_host,
    }


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    logging.basicConfig(stream=sys.stderr, level=args.log_level.upper(),
                        format="devservice %(levelname)s %(name)s: %(message)s")
    # paramiko reports every abrupt client disconnect as an error with a trace.
    logging.getLogger("paramiko").setLevel(
        logging.DEBUG if args.log_level == "debug" else logging.CRITICAL)
    try:
        service_config = config.load(args.config, _overrides(args))
        tls_hosts = [h.strip() for h in args.tls_hosts.split(",") if h.strip()] \
            if args.tls else None
        service = Service(service_config, host=args.host, api_port=args.api_port,
                          control_port=args.control_port, ssh_port=args.ssh_port,
                          tls_hosts=tls_hosts, ca_file=args.ca_file,
                          host_key_path=args.host_key, host_key_algorithm=args.host_key_type)
    except (config.ConfigError, OSError, ValueError) as e:
        print(f"devservice: {e}", file=sys.stderr)
        return EXIT_USAGE

    stop = threading.Event()

    def on_signal(signum, frame):
        stop.set()

    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)
    service.start()
    print(json.dumps(service.addresses()), flush=True)
    while not stop.wait(0.5):
        pass
    service.stop()
    return 0
