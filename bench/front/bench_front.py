#!/usr/bin/python3
"""Requests per second and latency through the http front, side by side with nginx as a
reverse proxy to the same backend (an nginx serving two static files), on loopback.

Cases: a 1 KiB and a 1 MiB answer, with the chain empty and with every handler on.
Environment: BENCH_SECONDS (default 10), BENCH_CONNECTIONS (default 50)."""
import base64
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SECONDS = int(os.environ.get("BENCH_SECONDS", "10"))
CONNECTIONS = int(os.environ.get("BENCH_CONNECTIONS", "50"))
HANDLER_HEADERS = ["X-Token: bench-key", "Authorization: Basic " + base64.b64encode(b"bench:secret").decode(),
                   "X-Gitlab-Token: hook"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def nginx(workdir, name, server_block):
    conf = os.path.join(workdir, name + ".conf")
    user = "user root;\n" if os.geteuid() == 0 else ""
    with open(conf, "w") as f:
        f.write(f"""{user}worker_processes 1;
daemon off;
pid {workdir}/{name}.pid;
error_log {workdir}/{name}.log warn;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path {workdir}/{name}-body;
  proxy_temp_path {workdir}/{name}-proxy;
  {server_block}
}}
""")
    return subprocess.Popen(["/usr/sbin/nginx", "-c", conf, "-p", workdir], stderr=subprocess.DEVNULL)


def wait_port(port):
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


def to_ms(text):
    value, unit = re.match(r"([\d.]+)(us|ms|s)", text).groups()
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]


def wrk(address, path, headers):
    cmd = ["wrk", "-t2", f"-c{CONNECTIONS}", f"-d{SECONDS}s", "--latency"]
    for h in headers:
        cmd += ["-H", h]
    out = subprocess.run(cmd + [f"http://{address}{path}"], capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p50 = to_ms(re.search(r"50%\s+(\S+)", out).group(1))
    p99 = to_ms(re.search(r"99%\s+(\S+)", out).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if errors:
        raise RuntimeError(f"{address}{path}: {errors.group(1)} failed answers")
    return rps, p50, p99


def main():
    subprocess.run(["cmake", "--build", os.path.join(ROOT, "build"), "--target", "lumo_front_bench"], check=True,
                   stdout=subprocess.DEVNULL)
    workdir = tempfile.mkdtemp(prefix="lumo-bench-")
    os.chmod(workdir, 0o755)
    procs = []
    try:
        with open(os.path.join(workdir, "1k"), "wb") as f:
            f.write(os.urandom(1024))
        with open(os.path.join(workdir, "1m"), "wb") as f:
            f.write(os.urandom(1 << 20))
        backend, proxy = free_port(), free_port()
        procs.append(nginx(workdir, "backend", f"server {{ listen 127.0.0.1:{backend}; root {workdir}; }}"))
        procs.append(nginx(workdir, "proxy", f"""upstream local {{ server 127.0.0.1:{backend}; keepalive 64; }}
  server {{
    listen 127.0.0.1:{proxy};
    location / {{
      proxy_pass http://local;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host $host;
      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
      proxy_buffering off;
    }}
  }}"""))
        wait_port(backend)
        wait_port(proxy)
        fronts = {}
        for variant, args in (("empty chain", []), ("all handlers", ["--all-handlers"])):
            p = subprocess.Popen([os.path.join(ROOT, "build", "lumo_front_bench"), str(backend)] + args,
                                 stdout=subprocess.PIPE, text=True)
            procs.append(p)
            fronts[variant] = p.stdout.readline().strip()

        print(f"wrk -t2 -c{CONNECTIONS} -d{SECONDS}s --latency; nginx: 1 worker, upstream keepalive; "
              f"front: {os.cpu_count()} threads")
        print(f"{'case':<24}{'nginx req/s':>12}{'p50 ms':>8}{'p99 ms':>8}{'front req/s':>13}{'p50 ms':>8}"
              f"{'p99 ms':>8}{'req/s x':>9}{'p99 x':>7}")
        for variant, headers in (("empty chain", []), ("all handlers", HANDLER_HEADERS)):
            for path, label in (("/1k", "1 KiB"), ("/1m", "1 MiB")):
                n = wrk(f"127.0.0.1:{proxy}", path, headers)
                l = wrk(fronts[variant], path, headers)
                print(f"{label + ', ' + variant:<24}{n[0]:>12.0f}{n[1]:>8.2f}{n[2]:>8.2f}{l[0]:>13.0f}{l[1]:>8.2f}"
                      f"{l[2]:>8.2f}{l[0] / n[0]:>9.2f}{l[2] / n[2]:>7.2f}")
    finally:
        for p in procs:
            p.terminate()
        for p in procs:
            try:
                p.wait(timeout=15)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
