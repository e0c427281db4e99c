"""The fleet's hosts: each a network namespace of its own with its devices,
an uplink from the root namespace and its own corvane; and the certificates
and web configuration of the hosts that serve TLS with basic auth.

Single-threaded use only.
"""

import fcntl
import os
import re
import secrets
import socket
import subprocess
import sys
import tempfile

import yaml

from benchlib import PORT, in_namespace, ip_batch, log, run, stop_process


def lock_addresses():
    """One fleet at a time on a machine: every run puts the same addresses
    (below) in the root namespace, and a second run's would take the first
    one's scrapes. Waits while another run holds the lock; it is released
    when the returned file is closed, or this process ends."""
    folder = "/run/lock" if os.path.isdir("/run/lock") else tempfile.gettempdir()
    lock = open(os.path.join(folder, "corvane-fleet.lock"), "w")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        log("another fleet runs on this machine: waiting for it to end")
        fcntl.flock(lock, fcntl.LOCK_EX)
    remove_leftovers()
    return lock


def remove_leftovers():
    """Removes the namespaces and uplinks of runs that were killed before
    their clean-up: their routes to the same addresses would take this run's
    scrapes. Only a run whose process is gone is touched, by the names that
    carry its process id."""
    names = run(["ip", "netns", "list"]).split()
    tags = {m.group(1) for m in map(re.compile(r"cvfleet-(\d+)-\d+").fullmatch, names) if m}
    for tag in sorted(tags - {str(os.getpid() % 100000)}):
        if os.path.exists(f"/proc/{tag}"):
            continue
        log(f"removing what a killed fleet run (process {tag}) left behind")
        for name in names:
            if name.startswith(f"cvfleet-{tag}-"):
                subprocess.run(["ip", "netns", "delete", name], check=False)
        for link in re.findall(rf"^\d+: (f{tag}[ux]\d+)[@:]", run(["ip", "-o", "link", "show"]),
                               re.M):
            subprocess.run(["ip", "link", "delete", link], check=False,
                           stderr=subprocess.DEVNULL)


class Host:
    """One host of the fleet: its namespace, its devices and its corvane."""

    def __init__(self, index, count, tag, tls):
        self.index = index
        self.ns = f"cvfleet-{tag}-{index}"
        self.tls = tls
        # 198.18.0.0/15, a /30 per host: .1 the scrapers' side, .2 the host's.
        base = (198 << 24) | (18 << 16) | (index * 4)
        self.root_addr = socket.inet_ntoa((base + 1).to_bytes(4, "big"))
        self.addr = socket.inet_ntoa((base + 2).to_bytes(4, "big"))
        self.target = f"{self.addr}:{PORT}"
        self.uplink_root = f"f{tag}u{index}"
        self.ext_root = f"f{tag}x{index}"
        # lo, uplink, ext0, br0, then veth pairs and a second bridge for an odd count.
        self.pairs = (count - 4) // 2
        self.odd = (count - 4) % 2 == 1
        self.veths = [f"veth{j}{e}" for j in range(self.pairs) for e in "ab"]
        self.proc = None
        self.udp = None
        self.cgroup = None

    def devices(self):
        names = ["lo", "uplink", "ext0", "br0"] + self.veths
        if self.odd:
            names.append("br1")
        return names

    def kept(self):
        return [d for d in self.devices() if not (self.tls and re.fullmatch("veth.*", d))]

    def build(self, res):
        res.add_namespace(self.ns)
        run(["ip", "link", "add", self.uplink_root, "type", "veth", "peer", "name", "uplink",
             "netns", self.ns])
        res.links.append(self.uplink_root)
        run(["ip", "link", "add", self.ext_root, "type", "veth", "peer", "name", "ext0", "netns",
             self.ns])
        res.links.append(self.ext_root)
        run(["ip", "addr", "add", f"{self.root_addr}/30", "dev", self.uplink_root])
        run(["ip", "link", "set", self.uplink_root, "up"])
        run(["ip", "link", "set", self.ext_root, "up"])
        lines = ["link set lo up", "link set uplink up", f"addr add {self.addr}/30 dev uplink",
                 "link set ext0 up", "link add br0 type bridge", "link set br0 up",
                 "addr add 10.255.0.1/24 dev br0"]
        if self.tls:
            # A bridge port that their device filter, which leaves out the veths,
            # keeps for the link collector. Not on the plain hosts: one of them
            # flaps ext0, and a bridge whose only port it is would flap with it.
            lines.append("link set ext0 master br0")
        for n in range(2, 5):
            lines.append(f"neigh add 10.255.0.{n} lladdr 02:00:00:00:ff:0{n} dev br0 nud permanent")
        for j in range(self.pairs):
            lines.append(f"link add veth{j}a type veth peer name veth{j}b")
            if j % 2 == 0:  # half of the pairs: bridged and up, both ends
                lines += [f"link set veth{j}a master br0", f"link set veth{j}a up",
                          f"link set veth{j}b up"]
            if j % 10 == 1:
                net = f"10.{j // 256}.{j % 256}"
                lines += [f"addr add {net}.1/24 dev veth{j}b",
                          f"neigh add {net}.2 lladdr 02:00:00:00:00:02 dev veth{j}b nud permanent"]
        if self.odd:
            lines += ["link add br1 type bridge", "link set br1 up"]
        ip_batch(self.ns, lines)

    def start(self, res, binary, workdir, web_config, cpu):
        config = os.path.join(workdir, f"host-{self.index}.yaml")
        settings = {"log": {"log_path": "-"}, "address": self.addr, "port": PORT}
        if self.tls:
            settings["devices"] = {"exclude": "veth.*"}
            settings["self_metrics"] = True
            settings["collectors"] = list(ADDED_COLLECTORS)
        with open(config, "w") as f:
            yaml.safe_dump(settings, f)
        argv = in_namespace(self.ns, [binary, "--config", config])
        if self.tls:
            argv.append(f"--web.config.file={web_config}")
        err = open(os.path.join(workdir, f"host-{self.index}.log"), "ab")
        # ip netns exec replaces itself with corvane: the process id is corvane's.
        self.proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=err)
        err.close()
        res.processes.append(self.proc)
        if self.cgroup is None:
            self.cgroup = cpu.group(f"host-{self.index}")
        cpu.join(self.cgroup, self.proc.pid)
        if self.tls and self.udp is None:
            # A bound UDP socket for the sockets collector's per-port families.
            self.udp = subprocess.Popen(in_namespace(self.ns, [sys.executable, "-c", UDP_HOLDER]))
            res.processes.append(self.udp)

    def stop(self):
        stop_process(self.proc)

    def sh(self, argv, **kw):
        return run(in_namespace(self.ns, argv), **kw)


# The collectors the TLS hosts add to the default set.
ADDED_COLLECTORS = ("+softnet", "+qdisc", "+sockets", "+ethtool", "+link")

UDP_HOLDER = """
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 5353))
time.sleep(86400)
"""

SENDER = """
import socket, sys
count, size = int(sys.argv[1]), int(sys.argv[2])
rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
rx.bind(("127.0.0.1", 0))
tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for _ in range(count):
    tx.sendto(b"x" * size, rx.getsockname())
    rx.recv(size)
"""


def send_on_lo(host, datagrams, payload):
    host.sh([sys.executable, "-c", SENDER, str(datagrams), str(payload)])


def device_counts(n):
    """A different device count per host, spread from 5 to 200."""
    if n == 1:
        return [5]
    return [5 + round(i * 195 / (n - 1)) for i in range(n)]


# Certificates and the web configuration of the TLS hosts ---------------------


def make_tls(workdir, hosts):
    ca_key, ca_crt = os.path.join(workdir, "ca.key"), os.path.join(workdir, "ca.crt")
    key, csr, crt = (os.path.join(workdir, f"server.{e}") for e in ("key", "csr", "crt"))
    quiet = {"stderr": subprocess.DEVNULL}
    run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", ca_key, "-out", ca_crt, "-days", "2", "-subj", "/CN=fleet CA"], **quiet)
    run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", key, "-out", csr, "-subj", "/CN=fleet host"], **quiet)
    ext = os.path.join(workdir, "san.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=" + ",".join(f"IP:{h.addr}" for h in hosts) + "\n")
    run(["openssl", "x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key,
         "-CAcreateserial", "-out", crt, "-days", "2", "-extfile", ext], **quiet)
    password = secrets.token_urlsafe(18)
    password_file = os.path.join(workdir, "corvane.password")
    with open(os.open(password_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        f.write(password)
    line = run(["htpasswd", "-niB", "prometheus"], input=password).strip()
    web = os.path.join(workdir, "web.yml")
    with open(web, "w") as f:
        yaml.safe_dump({"tls_server_config": {"cert_file": crt, "key_file": key},
                        "basic_auth_users": {"prometheus": line.split(":", 1)[1]}}, f)
    return web, ca_crt, password_file
