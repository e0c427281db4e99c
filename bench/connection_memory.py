#!/usr/bin/env python3
"""Memory a burst of connections leaves behind.

In a network namespace of its own, one corvane serves TLS (a certificate made
here) and another plain HTTP. Against the first, N clients each send a TLS
ClientHello and then stall (a handshake in progress); against the second, M
clients connect and stay idle. The service's RSS is read idle, with the
connections held, and 10 s after they are closed. Prints a table in markdown.

  sudo bench/connection_memory.py [--binary build/corvane] [--tls 2000] [--plain 19000]

Run as root. The client processes run inside the namespace (ip netns exec)
with their descriptor limit raised to the hard limit.
"""

import argparse
import os
import resource
import socket
import ssl
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402
from benchlib import log, rss_kib, shown  # noqa: E402

SETTLE_S = 10


def hold(port, count, hello):
    """Client mode: opens `count` connections, sends `hello` on each (when
    given), says "held" on stdout and waits for a line on stdin, then closes
    them all."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    conns = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        if hello:
            s.sendall(hello)
        conns.append(s)
    print("held", flush=True)
    sys.stdin.readline()
    for s in conns:
        s.close()


def make_certificate(workdir):
    key, cert = os.path.join(workdir, "key.pem"), os.path.join(workdir, "cert.pem")
    benchlib.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                  "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj", "/CN=localhost",
                  "-keyout", key, "-out", cert], stderr=subprocess.DEVNULL)
    return key, cert


def start(args, ns, workdir, name, port, web=None):
    config = os.path.join(workdir, f"{name}.yaml")
    with open(config, "w") as f:
        f.write(f'port: {port}\nlog:\n  log_path: "-"\n')
    argv = [args.binary, f"--config={config}"]
    if web:
        argv.append(f"--web.config.file={web}")
    proc = subprocess.Popen(benchlib.in_namespace(ns, argv), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    for _ in range(500):
        ok = subprocess.run(benchlib.in_namespace(ns, ["bash", "-c", f"</dev/tcp/127.0.0.1/{port}"]),
                            stderr=subprocess.DEVNULL).returncode == 0
        if ok:
            return proc
        time.sleep(0.01)
    raise SystemExit(f"{name} did not listen")


def measure(args, ns, proc, port, count, hello_file):
    """RSS in KiB: idle, with `count` connections held, 10 s after they closed."""
    idle = rss_kib(proc.pid)
    argv = [sys.executable, os.path.abspath(__file__), "--hold", str(count), "--port", str(port)]
    if hello_file:
        argv += ["--hello", hello_file]
    client = subprocess.Popen(benchlib.in_namespace(ns, argv), stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    if client.stdout.readline().strip() != "held":
        raise SystemExit("the client could not hold its connections")
    time.sleep(2)
    held = rss_kib(proc.pid)
    client.stdin.write("\n")
    client.stdin.flush()
    client.wait()
    time.sleep(SETTLE_S)
    return idle, held, rss_kib(proc.pid)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--binary", default=os.path.join(benchlib.ROOT, "build", "corvane"))
    p.add_argument("--tls", type=int, default=2000, help="stalled TLS handshakes")
    p.add_argument("--plain", type=int, default=19000, help="idle plain connections")
    p.add_argument("--hold", type=int, help=argparse.SUPPRESS)
    p.add_argument("--port", type=int, default=benchlib.PORT, help=argparse.SUPPRESS)
    p.add_argument("--hello", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.hold is not None:
        hello = open(args.hello, "rb").read() if args.hello else None
        return hold(args.port, args.hold, hello)
    if os.geteuid() != 0:
        raise SystemExit("connection_memory: needs root for a network namespace")

    res = benchlib.Resources()
    ns = f"corvane-connmem-{os.getpid()}"
    try:
        res.add_namespace(ns)
        benchlib.run(["ip", "-n", ns, "link", "set", "lo", "up"])
        with tempfile.TemporaryDirectory() as workdir:
            key, cert = make_certificate(workdir)
            web = os.path.join(workdir, "web.yml")
            with open(web, "w") as f:
                f.write(f"tls_server_config:\n  cert_file: {cert}\n  key_file: {key}\n")
            hello_file = os.path.join(workdir, "hello")
            with open(hello_file, "wb") as f:
                f.write(first_flight())
            rows = []
            tls = start(args, ns, workdir, "tls", 9443, web)
            res.processes.append(tls)
            rows.append(("TLS, stalled handshakes", args.tls,
                         *measure(args, ns, tls, 9443, args.tls, hello_file)))
            plain = start(args, ns, workdir, "plain", 9122)
            res.processes.append(plain)
            rows.append(("plain, idle", args.plain, *measure(args, ns, plain, 9122, args.plain, None)))
    finally:
        res.cleanup()
    print("| connections | count | idle RSS MiB | held MiB | KiB per connection "
          f"| {SETTLE_S} s after closing MiB | after / idle |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for kind, count, idle, held, after in rows:
        per = None if None in (idle, held) or count == 0 else (held - idle) / count
        ratio = None if None in (idle, after) else after / idle
        print(f"| {kind} | {count} | {shown(benchlib.mib(idle), '.1f')} "
              f"| {shown(benchlib.mib(held), '.1f')} | {shown(per, '.1f')} "
              f"| {shown(benchlib.mib(after), '.1f')} | {shown(ratio, '.2f')} |")
    log("done")


def first_flight():
    """A ClientHello as Python's TLS client sends it first."""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


if __name__ == "__main__":
    main()
