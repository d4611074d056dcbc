#!/usr/bin/python3
"""The http front with inspection on against the same front with it off, side by side in
one run on loopback: requests per second and 99th-percentile latency for a 1 KiB answer
(wrk), and the front's peak memory for one large download through it.

The front here is the test driver (front, history handler and inspector without a tunnel),
in front of nginx serving static files.
Environment: BENCH_SECONDS (default 10), BENCH_CONNECTIONS (default 50),
BENCH_DOWNLOAD_MIB (default 2048)."""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DRIVER = os.path.join(ROOT, "build", "tests", "inspector_front_driver")
SECONDS = int(os.environ.get("BENCH_SECONDS", "10"))
CONNECTIONS = int(os.environ.get("BENCH_CONNECTIONS", "50"))
DOWNLOAD_MIB = int(os.environ.get("BENCH_DOWNLOAD_MIB", "2048"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port):
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"nothing listens on {port}")


def start_nginx(workdir, port):
    user = "user root;\n" if os.geteuid() == 0 else ""
    conf = os.path.join(workdir, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""{user}worker_processes 1;
daemon off;
pid {workdir}/nginx.pid;
error_log {workdir}/nginx.log warn;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  keepalive_requests 1000000;
  types {{ text/plain txt; }}
  server {{ listen 127.0.0.1:{port}; root {workdir}/www; }}
}}
""")
    proc = subprocess.Popen(["/usr/sbin/nginx", "-c", conf, "-p", workdir], stderr=subprocess.DEVNULL)
    wait_port(port)
    return proc


def start_front(backend_port, inspect):
    args = [DRIVER, "--backend", f"127.0.0.1:{backend_port}", "--no-colors", "--first-port", str(free_port())]
    if not inspect:
        args.append("--no-inspect")
    proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    info = json.loads(proc.stdout.readline())
    return proc, "http://" + info["front"]


def stop(proc):
    proc.stdin.close()
    proc.wait(timeout=30)


def peak_rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def wrk(url):
    out = subprocess.run(["wrk", "-t2", f"-c{CONNECTIONS}", f"-d{SECONDS}s", "--latency", url],
                         capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    value, unit = re.search(r"99%\s+([\d.]+)(us|ms|s)", out).groups()
    p99_ms = float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]
    return rps, p99_ms


def download(url):
    start = time.monotonic()
    subprocess.run(["curl", "-sS", "-o", "/dev/null", url], check=True)
    return time.monotonic() - start


def main():
    if not os.path.exists(DRIVER):
        sys.exit(f"build the test driver first: cmake --build build --target inspector_front_driver ({DRIVER})")
    workdir = tempfile.mkdtemp(prefix="lumo-bench-inspector-")
    www = os.path.join(workdir, "www")
    os.makedirs(www)
    with open(os.path.join(www, "1k.txt"), "wb") as f:
        f.write(b"x" * 1024)
    with open(os.path.join(www, "big.txt"), "wb") as f:
        f.truncate(DOWNLOAD_MIB << 20)  # sparse: nginx serves it at loopback speed
    backend_port = free_port()
    nginx = start_nginx(workdir, backend_port)
    rows = {}
    try:
        for inspect in (False, True):
            proc, front = start_front(backend_port, inspect)
            try:
                wrk(front + "/1k.txt")  # warm-up, also fills the history
                rps, p99 = wrk(front + "/1k.txt")
                idle_mib = peak_rss_mib(proc.pid)
                seconds = download(front + "/big.txt")
                rows[inspect] = (rps, p99, idle_mib, peak_rss_mib(proc.pid), seconds)
            finally:
                stop(proc)
    finally:
        nginx.terminate()
        nginx.wait()
        shutil.rmtree(workdir, ignore_errors=True)

    print(f"1 KiB answers, wrk -t2 -c{CONNECTIONS} -d{SECONDS}s; then one {DOWNLOAD_MIB} MiB text download (curl)")
    print(f"{'inspection':<11} {'req/s':>9} {'p99 ms':>8} {'peak MiB before dl':>19} {'peak MiB after dl':>18} {'dl MB/s':>8}")
    for inspect in (False, True):
        rps, p99, idle, peak, seconds = rows[inspect]
        mbps = (DOWNLOAD_MIB << 20) / seconds / 1e6
        print(f"{'on' if inspect else 'off':<11} {rps:>9.0f} {p99:>8.2f} {idle:>19.1f} {peak:>18.1f} {mbps:>8.0f}")
    off, on = rows[False], rows[True]
    print(f"ratios on/off: req/s {on[0] / off[0]:.2f}, p99 {on[1] / off[1]:.2f}, "
          f"peak memory growth during the download {on[3] - on[2]:.1f} MiB (off: {off[3] - off[2]:.1f} MiB)")


if __name__ == "__main__":
    main()
