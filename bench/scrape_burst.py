#!/usr/bin/env python3
"""What bursts of scrapes cost a service whose collections are expensive.

In a network namespace with 2000 devices (1000 veth pairs and lo), one
corvane is measured:

- a lone scrape: its wall time and the service's CPU for it (median of --lone);
- a burst of 200 scrapes whose clients reset right after sending: the
  service's CPU for the burst, in lone scrapes' CPU, and the wall time of
  the next scrape against a lone one;
- 300 concurrent scrapes, all read: their CPU in lone scrapes' CPU;
- SIGTERM with 300 scrapes queued: the time until the process has exited.

  sudo bench/scrape_burst.py [--binary build/corvane] [--pairs 1000]

Prints a markdown table. The clients run inside the namespace.
"""

import argparse
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402
from benchlib import log, shown  # noqa: E402

REQUEST = "GET /metrics HTTP/1.1\r\nHost: x\r\nAccept-Encoding: {}\r\n\r\n"


def read_answer(s):
    """Reads one HTTP answer with Content-Length; its status."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            return 0
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        body += chunk
    return int(head.split()[1])


def client(mode, count, port, encoding):
    """Client mode, run inside the namespace."""
    request = REQUEST.format(encoding).encode()
    if mode == "lone":
        walls = []
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", port))
            start = time.monotonic()
            s.sendall(request)
            read_answer(s)
            walls.append(time.monotonic() - start)
            s.close()
        print(" ".join(f"{w:.6f}" for w in walls), flush=True)
        return
    conns = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(request)
        if mode == "reset":
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
        else:
            conns.append(s)
    if mode == "queue":
        print("sent", flush=True)
        sys.stdin.readline()
        return
    ok = sum(1 for s in conns if read_answer(s) == 200)
    print(ok, flush=True)


def settle(pid):
    """Waits until the service has used no CPU for 0.3 s; its CPU then."""
    last = benchlib.proc_cpu_ns(pid)
    quiet = 0
    while quiet < 3:
        time.sleep(0.1)
        now = benchlib.proc_cpu_ns(pid)
        quiet = quiet + 1 if now - last < 1_000_000 else 0
        last = now
    return last


def run_client(ns, mode, count, port, encoding, **kw):
    argv = [sys.executable, os.path.abspath(__file__), "--client", mode, "--count", str(count),
            "--port", str(port), "--encoding", encoding]
    return subprocess.Popen(benchlib.in_namespace(ns, argv), stdout=subprocess.PIPE, text=True,
                            **kw)


def start(args, ns, workdir):
    config = os.path.join(workdir, "corvane.yaml")
    with open(config, "w") as f:
        f.write(f'port: {benchlib.PORT}\nlog:\n  log_path: "-"\n')
    proc = subprocess.Popen(benchlib.in_namespace(ns, [args.binary, f"--config={config}"]),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(500):
        probe = subprocess.run(
            benchlib.in_namespace(ns, ["bash", "-c", f"</dev/tcp/127.0.0.1/{benchlib.PORT}"]),
            stderr=subprocess.DEVNULL)
        if probe.returncode == 0:
            return proc
        time.sleep(0.01)
    raise SystemExit("corvane did not listen")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--binary", default=os.path.join(benchlib.ROOT, "build", "corvane"))
    p.add_argument("--pairs", type=int, default=1000, help="veth pairs (devices: 2 * pairs + 1)")
    p.add_argument("--lone", type=int, default=15, help="lone scrapes measured")
    p.add_argument("--encoding", default="gzip",
                   help="the scrapes' Accept-Encoding (gzip: as Prometheus asks)")
    p.add_argument("--client", help=argparse.SUPPRESS)
    p.add_argument("--count", type=int, help=argparse.SUPPRESS)
    p.add_argument("--port", type=int, default=benchlib.PORT, help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.client:
        return client(args.client, args.count, args.port, args.encoding)
    if os.geteuid() != 0:
        raise SystemExit("scrape_burst: needs root for a network namespace")

    res = benchlib.Resources()
    ns = f"corvane-burst-{os.getpid()}"
    rows = []
    try:
        res.add_namespace(ns)
        benchlib.ip_batch(ns, ["link set lo up"] + [
            f"link add sb{i}a type veth peer name sb{i}b" for i in range(args.pairs)])
        with tempfile.TemporaryDirectory() as workdir:
            proc = start(args, ns, workdir)
            res.processes.append(proc)
            run_client(ns, "lone", 3, benchlib.PORT, args.encoding).communicate()  # warm-up
            before = settle(proc.pid)
            walls = [float(w) for w in
                     run_client(ns, "lone", args.lone, benchlib.PORT, args.encoding).communicate()[0].split()]
            lone_cpu = (settle(proc.pid) - before) / args.lone
            lone_wall = benchlib.percentile(walls, 50)
            rows.append(("lone scrape", f"{lone_wall * 1e3:.0f} ms wall, "
                         f"{lone_cpu / 1e6:.0f} ms CPU", "1", ""))

            before = settle(proc.pid)
            run_client(ns, "reset", 200, benchlib.PORT, args.encoding).communicate()
            burst = (settle(proc.pid) - before) / lone_cpu
            walls = [float(w) for w in
                     run_client(ns, "lone", 1, benchlib.PORT, args.encoding).communicate()[0].split()]
            rows.append(("200 scrapes reset at once", f"{burst:.2f} lone scrapes' CPU", "3",
                         f"next scrape {walls[0] / lone_wall:.2f} x a lone one (goal 2.0)"))

            before = settle(proc.pid)
            ok = run_client(ns, "concurrent", 300, benchlib.PORT, args.encoding).communicate()[0].strip()
            concurrent = (settle(proc.pid) - before) / lone_cpu
            rows.append(("300 concurrent scrapes", f"{concurrent:.2f} lone scrapes' CPU", "3",
                         f"{ok} answered 200"))

            queued = run_client(ns, "queue", 300, benchlib.PORT, args.encoding, stdin=subprocess.PIPE)
            queued.stdout.readline()
            start_stop = time.monotonic()
            proc.send_signal(signal.SIGTERM)
            proc.wait()
            took = time.monotonic() - start_stop
            queued.stdin.write("\n")
            queued.stdin.flush()
            queued.wait()
            rows.append(("SIGTERM with 300 queued", f"exit after {took:.2f} s", "1.5 s", ""))
    finally:
        res.cleanup()
    print(f"{2 * args.pairs + 1} devices, Accept-Encoding: {args.encoding}\n")
    print("| case | cost | goal | note |")
    print("|---|---|---|---|")
    for case, cost, goal, note in rows:
        print(f"| {case} | {cost} | {shown(goal)} | {note} |")
    log("done")


if __name__ == "__main__":
    main()
