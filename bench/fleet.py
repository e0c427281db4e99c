#!/usr/bin/env python3
"""A simulated fleet scraped by sharded Prometheus agents into a central server.

Builds N hosts, each a network namespace of its own with its own corvane and
its own devices (5 to 200: veth pairs, bridges, addresses, IPv4
neighbours) and an uplink: a veth from the root namespace with addresses from
198.18.0.0/15. Every fourth host serves over TLS with basic auth, excludes its
veths and turns the self metrics on. Two Prometheus agents, each configured
from deploy/prometheus/fleet-agent.yml with its own shard, scrape the fleet
from a targets file and remote-write to one central Prometheus configured from
deploy/prometheus/fleet-central.yml, which loads the shipped rules unchanged
plus a copy whose `for:` durations are shortened to fit the run.

Checks, each failing the run when it does not hold, at the central server:
every host's `up` is 1; each host's `node_network_up` series are the devices
it has (or keeps after its filter); a known number of bytes sent on each
host's `lo` shows in `node_network_receive_bytes_total`; a stopped corvane
turns its `up` to 0 and the down alert pending (and firing in the copy); a
device whose peer is outside the host, flapped, fires the flapping alert for
that device only; devices deleted and created during the run go stale and
appear, with no failed scrape; every query of the shipped dashboard returns
data for each job.

With --measure it also measures each fleet in its steady state, before the
checks: corvane's CPU per scrape and RSS per host, the agents' scrape
intervals and durations, the samples per second arriving at the central
server, the delay from a counter change in a host to its visibility there,
and the CPU of every part; it writes a markdown report and a plot.
--beyond sizes are measured only, past what the machine carries.

Needs root. Every namespace, device, cgroup and process it starts is removed
by its name or id on the way out, on an error or a signal included.

  sudo bench/fleet.py --short                                   # in make test
  sudo bench/fleet.py --sizes 10,50,100 --beyond 150 --measure  # make fleet
"""

import argparse
import json
import os
import re
import secrets
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

import yaml

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEPLOY = os.path.join(ROOT, "deploy")
PORT = 9122
SKIP = 77  # CTest's skip status

# The traffic check: datagrams of a known size sent to a listener on each
# host's lo. Every byte of the IPv4 packet is counted by lo's receive counter.
TRAFFIC_DATAGRAMS = 200
TRAFFIC_PAYLOAD = 1000
TRAFFIC_BYTES = TRAFFIC_DATAGRAMS * (TRAFFIC_PAYLOAD + 28)
# Nothing else uses lo inside a host; the margin covers a stray packet.
TRAFFIC_TOLERANCE = 0.01

# Families that only hosts with the self metrics serve.
OPT_IN_FAMILIES = ("corvane_scrape_collector_",)


def log(msg):
    print(f"fleet: {msg}", file=sys.stderr, flush=True)


class CheckFailed(Exception):
    pass


def run(argv, **kw):
    return subprocess.run(argv, check=True, stdout=subprocess.PIPE, text=True, **kw).stdout


def percentile(values, pct):
    s = sorted(values)
    if not s:
        return float("nan")
    return s[min(len(s) - 1, int(len(s) * pct / 100))]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(what, timeout, probe, step=0.25):
    """Polls probe() until it returns something true; fails the run after timeout."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = probe()
        except (OSError, urllib.error.URLError, ValueError, KeyError) as e:
            last = e
        if last and not isinstance(last, Exception):
            return last
        time.sleep(step)
    raise CheckFailed(f"{what}: not within {timeout:.0f} s (last: {last!r})")


# Everything the run starts, removed by id on the way out ---------------------


class Resources:
    def __init__(self):
        self.processes = []  # Popen
        self.namespaces = []
        self.links = []  # root-namespace ends, in case a namespace outlives its link
        self.cgroups = []

    def cleanup(self):
        # All asked at once, then waited for: a hundred hosts stop together.
        for proc in self.processes:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
        for proc in reversed(self.processes):
            stop_process(proc)
        self.processes.clear()
        for link in self.links:
            subprocess.run(["ip", "link", "del", link], stderr=subprocess.DEVNULL)
        self.links.clear()
        for name in self.namespaces:
            subprocess.run(["ip", "netns", "del", name], stderr=subprocess.DEVNULL)
        self.namespaces.clear()
        for path in reversed(self.cgroups):
            try:
                os.rmdir(path)
            except OSError:
                pass
        self.cgroups.clear()


def stop_process(proc, timeout=10):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


# CPU of a group of processes -------------------------------------------------


class CpuMeter:
    """CPU time of a process and all its threads, dead ones included.

    A cgroup of its own gives nanoseconds (cgroup v2 cpu.stat or v1 cpuacct);
    without one, /proc/PID/stat gives clock ticks.
    """

    def __init__(self, res, tag, enabled):
        self.res, self.base, self.kind = res, None, None
        if not enabled:
            return
        if os.path.exists("/sys/fs/cgroup/cgroup.controllers"):
            parent, kind = "/sys/fs/cgroup", "v2"
        elif os.path.isdir("/sys/fs/cgroup/cpuacct"):
            parent, kind = "/sys/fs/cgroup/cpuacct", "v1"
        else:
            return
        path = os.path.join(parent, f"corvane-fleet-{tag}")
        try:
            os.mkdir(path)
        except OSError:
            return
        res.cgroups.append(path)
        self.base, self.kind = path, kind

    def group(self, name):
        if self.base is None:
            return None
        path = os.path.join(self.base, name)
        os.mkdir(path)
        self.res.cgroups.append(path)
        return path

    @staticmethod
    def join(path, pid):
        if path is not None:
            with open(os.path.join(path, "cgroup.procs"), "w") as f:
                f.write(str(pid))

    def seconds(self, path, pid):
        if path is not None:
            if self.kind == "v2":
                with open(os.path.join(path, "cpu.stat")) as f:
                    for line in f:
                        key, value = line.split()
                        if key == "usage_usec":
                            return int(value) / 1e6
            else:
                with open(os.path.join(path, "cpuacct.usage")) as f:
                    return int(f.read()) / 1e9
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kib(pid, key="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


# Hosts ----------------------------------------------------------------------


class Host:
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
        self.cgroup = None

    def devices(self):
        names = ["lo", "uplink", "ext0", "br0"] + self.veths
        if self.odd:
            names.append("br1")
        return names

    def kept(self):
        return [d for d in self.devices() if not (self.tls and re.fullmatch("veth.*", d))]

    def build(self, res):
        run(["ip", "netns", "add", self.ns])
        res.namespaces.append(self.ns)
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
        with tempfile.NamedTemporaryFile("w", suffix=".batch", delete=False) as f:
            f.write("\n".join(lines) + "\n")
            batch = f.name
        try:
            run(["ip", "-n", self.ns, "-batch", batch])
        finally:
            os.unlink(batch)

    def start(self, res, binary, workdir, web_config, cpu):
        config = os.path.join(workdir, f"host-{self.index}.yaml")
        settings = {"log": {"log_path": "-"}, "address": self.addr, "port": PORT}
        if self.tls:
            settings["devices"] = {"exclude": "veth.*"}
            settings["self_metrics"] = True
        with open(config, "w") as f:
            yaml.safe_dump(settings, f)
        argv = ["ip", "netns", "exec", self.ns, binary, "--config", config]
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

    def stop(self):
        stop_process(self.proc)

    def sh(self, argv, **kw):
        return run(["ip", "netns", "exec", self.ns] + argv, **kw)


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


# Prometheus servers ---------------------------------------------------------


class Prometheus:
    def __init__(self, name, workdir):
        self.name = name
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.dir = os.path.join(workdir, name)
        os.makedirs(self.dir)
        self.config = os.path.join(self.dir, "prometheus.yml")
        self.proc = None
        self.cgroup = None

    def start(self, res, cpu, extra):
        argv = ["prometheus", f"--config.file={self.config}",
                f"--web.listen-address=127.0.0.1:{self.port}", "--log.level=warn"] + extra
        err = open(os.path.join(self.dir, "prometheus.log"), "ab")
        self.proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=err, cwd=self.dir)
        err.close()
        res.processes.append(self.proc)
        self.cgroup = cpu.group(self.name)
        cpu.join(self.cgroup, self.proc.pid)

    def wait_ready(self, timeout=60):
        def ready():
            if self.proc.poll() is not None:
                raise CheckFailed(f"{self.name} exited: see {self.dir}/prometheus.log")
            with urllib.request.urlopen(self.url + "/-/ready", timeout=2) as r:
                return r.status == 200
        wait_until(f"{self.name} ready", timeout, ready)

    def api(self, path, **params):
        url = f"{self.url}/api/v1/{path}?" + urllib.parse.urlencode(params, doseq=True)
        try:
            with urllib.request.urlopen(url, timeout=30) as r:
                body = json.load(r)
        except urllib.error.HTTPError as e:
            raise CheckFailed(f"{self.name} {path} {params}: {e.code} {e.read().decode()}")
        if body.get("status") != "success":
            raise CheckFailed(f"{self.name} {path} {params}: {body}")
        return body["data"]

    def query(self, expr, at=None):
        params = {"query": expr}
        if at is not None:
            params["time"] = f"{at:.3f}"
        return self.api("query", **params)["result"]

    def scalar_by(self, expr, label, at=None):
        return {r["metric"].get(label, ""): float(r["value"][1]) for r in self.query(expr, at)}

    def metric_total(self, name):
        """A counter from the server's own /metrics, summed over its labels."""
        with urllib.request.urlopen(self.url + "/metrics", timeout=10) as r:
            values = [float(line.rsplit(" ", 1)[1]) for line in r.read().decode().splitlines()
                      if line.startswith((name + " ", name + "{"))]
        if not values:
            raise KeyError(name)
        return sum(values)


def agent_config(index, interval, targets, ca_file, password_file, agent, central):
    with open(os.path.join(DEPLOY, "prometheus", "fleet-agent.yml")) as f:
        cfg = yaml.safe_load(f)
    cfg["global"]["scrape_interval"] = f"{interval}s"
    for job in cfg["scrape_configs"]:
        name = job["job_name"]
        if name in targets:
            job["file_sd_configs"] = [{"files": [targets[name]], "refresh_interval": "5s"}]
            for rule in job["relabel_configs"]:
                if rule.get("action") == "keep":
                    rule["regex"] = str(index)
        if "tls_config" in job:
            job["tls_config"]["ca_file"] = ca_file
            job["basic_auth"]["password_file"] = password_file
        if name == "prometheus-agent":
            job["static_configs"] = [{"targets": [f"127.0.0.1:{agent.port}"]}]
    cfg["remote_write"][0]["url"] = f"{central.url}/api/v1/write"
    with open(agent.config, "w") as f:
        yaml.safe_dump(cfg, f)


def short_rules(path, interval):
    """The shipped rules with every `for:` shortened; each alert labelled as the copy's."""
    with open(os.path.join(DEPLOY, "prometheus", "corvane-rules.yml")) as f:
        rules = yaml.safe_load(f)
    for group in rules["groups"]:
        group["name"] += "-short-for"
        for rule in group["rules"]:
            if "for" in rule:
                rule["for"] = f"{3 * interval}s"
            rule.setdefault("labels", {})["rules"] = "short-for"
    with open(path, "w") as f:
        yaml.safe_dump(rules, f)


def central_config(central, interval, rule_files):
    with open(os.path.join(DEPLOY, "prometheus", "fleet-central.yml")) as f:
        cfg = yaml.safe_load(f)
    cfg["global"]["scrape_interval"] = f"{interval}s"
    cfg["global"]["evaluation_interval"] = f"{interval}s"
    cfg["rule_files"] = rule_files
    cfg["scrape_configs"][0]["static_configs"] = [{"targets": [f"127.0.0.1:{central.port}"]}]
    with open(central.config, "w") as f:
        yaml.safe_dump(cfg, f)


# The fleet ------------------------------------------------------------------


class Fleet:
    def __init__(self, args, n, res):
        self.args, self.n, self.res = args, n, res
        self.interval = args.interval
        self.tag = f"{os.getpid() % 100000}"
        self.workdir = tempfile.mkdtemp(prefix=f"corvane-fleet-{n}-", dir=args.scratch)
        self.cpu = CpuMeter(res, f"{self.tag}-{n}", enabled=args.measure)
        self.hosts = [Host(i, c, self.tag, tls=(i % 4 == 3))
                      for i, c in enumerate(device_counts(n))]
        self.jobs = {"corvane": [h for h in self.hosts if not h.tls],
                     "corvane-tls": [h for h in self.hosts if h.tls]}

    def build(self):
        started = time.monotonic()
        for h in self.hosts:
            h.build(self.res)
        self.build_seconds = time.monotonic() - started
        log(f"{self.n} hosts, {sum(len(h.devices()) for h in self.hosts)} devices in "
            f"{self.build_seconds:.1f} s")
        web, ca, password_file = make_tls(self.workdir, [h for h in self.hosts if h.tls])
        for h in self.hosts:
            h.start(self.res, self.args.binary, self.workdir, web, self.cpu)

        targets = {}
        for job, hosts in self.jobs.items():
            path = os.path.join(self.workdir, f"targets-{job}.yml")
            with open(path, "w") as f:
                yaml.safe_dump([{"targets": [h.target for h in hosts]}], f)
            targets[job] = path

        self.central = Prometheus("central", self.workdir)
        copy_path = os.path.join(self.central.dir, "corvane-rules-short-for.yml")
        short_rules(copy_path, self.interval)
        central_config(self.central, self.interval,
                       [os.path.join(DEPLOY, "prometheus", "corvane-rules.yml"), copy_path])
        self.central.start(self.res, self.cpu, [
            f"--storage.tsdb.path={self.central.dir}/data", "--web.enable-remote-write-receiver"])
        self.agents = [Prometheus(f"agent-{i}", self.workdir) for i in range(2)]
        for i, agent in enumerate(self.agents):
            agent_config(i, self.interval, targets, ca, password_file, agent, self.central)
            agent.start(self.res, self.cpu, ["--enable-feature=agent",
                                             f"--storage.agent.path={agent.dir}/data"])
        for p in [self.central] + self.agents:
            p.wait_ready()

    # Checks ---------------------------------------------------------------

    def check_all_up(self):
        want = {h.target for h in self.hosts}

        def all_up():
            ups = self.central.scalar_by('up{job=~"corvane.*"}', "instance")
            return set(ups) == want and all(v == 1 for v in ups.values())
        wait_until("every host's up is 1 at the central server", 30 + 20 * self.interval, all_up)
        # Each target scraped by exactly one agent.
        owners = {}
        for agent in self.agents:
            for t in agent.api("targets", state="active")["activeTargets"]:
                if t["labels"]["job"].startswith("corvane"):
                    owners.setdefault(t["labels"]["instance"], []).append(agent.name)
        shared = {t: a for t, a in owners.items() if len(a) != 1}
        if set(owners) != want or shared:
            raise CheckFailed(f"sharding: {len(owners)} of {len(want)} targets owned, shared: {shared}")
        split = [sum(1 for a in owners.values() if a == [agent.name]) for agent in self.agents]
        log(f"up: all {len(want)} hosts at 1; agents scrape {split[0]} and {split[1]}")

    def check_device_counts(self):
        counts = self.central.scalar_by('count by (instance) (node_network_up{job=~"corvane.*"})',
                                        "instance")
        wrong = {h.target: (counts.get(h.target), len(h.kept())) for h in self.hosts
                 if counts.get(h.target) != len(h.kept())}
        if wrong:
            raise CheckFailed(f"node_network_up series (seen, devices kept): {wrong}")
        log(f"node_network_up: every host's series count equals its devices kept "
            f"({min(counts.values()):.0f} to {max(counts.values()):.0f})")

    def samples(self, expr, seconds):
        """The raw samples of one series over the last seconds: [(time, value)]."""
        result = self.central.query(f"{expr}[{int(seconds)}s]")
        if len(result) != 1:
            return []
        return [(float(t), float(v)) for t, v in result[0]["values"]]

    def check_traffic(self):
        series = {h: f'node_network_receive_bytes_total{{instance="{h.target}",device="lo"}}'
                  for h in self.hosts}
        # A scrape's sample is stamped with its start and read within its
        # timeout, which is at most the interval. The base of each host is its
        # first sample stamped after this check began, so read after any
        # earlier traffic; the sending starts an interval after the last base,
        # so after every base was read; and a sample stamped after the sending
        # ended was read after it.
        quiet = time.time()
        base = {}

        def bases():
            for h, expr in series.items():
                if h not in base:
                    base[h] = next((tv for tv in self.samples(expr, 120) if tv[0] >= quiet), None)
                    if base[h] is None:
                        del base[h]
            return len(base) == len(series)
        wait_until("a sample of every host's lo at the central server", 30 + 10 * self.interval,
                   bases)
        time.sleep(max(0.0, max(t for t, _ in base.values()) + self.interval - time.time()))
        done = {}
        for h in self.hosts:
            send_on_lo(h, TRAFFIC_DATAGRAMS, TRAFFIC_PAYLOAD)
            done[h] = time.time()
        seen = {}

        def after_and_before():
            for h, expr in series.items():
                if h not in seen:
                    after = [v for t, v in self.samples(expr, 120 + self.interval) if t > done[h]]
                    if after:
                        seen[h] = after[0] - base[h][1]
            return len(seen) == len(series)
        try:
            wait_until("lo's bytes after the traffic at the central server",
                       30 + 10 * self.interval, after_and_before, step=1)
        except CheckFailed:
            h = next(h for h in self.hosts if h not in seen)
            log(f"{h.target} base {base[h]}, sent by {done[h]}, samples {self.samples(series[h], 600)}")
            raise
        off = {h.target: d for h, d in seen.items()
               if abs(d - TRAFFIC_BYTES) > TRAFFIC_TOLERANCE * TRAFFIC_BYTES}
        if off:
            raise CheckFailed(f"lo receive bytes: sent {TRAFFIC_BYTES}, central saw {off}")
        inexact = {h.target: d for h, d in seen.items() if d != TRAFFIC_BYTES}
        log(f"traffic: {TRAFFIC_BYTES} bytes on each host's lo; the central increase matches on "
            f"all {len(seen)} hosts, exactly on {len(seen) - len(inexact)}"
            + (f" (elsewhere: {inexact})" if inexact else ""))

    def check_dashboard(self):
        with open(os.path.join(DEPLOY, "grafana", "corvane-dashboard.json")) as f:
            dashboard = json.load(f)
        rate_interval = f"{4 * self.interval}s"
        checked = empty_opt_in = 0
        for job, hosts in self.jobs.items():
            values = {"job": job}
            for var in dashboard["templating"]["list"]:
                if var["type"] != "query":
                    continue
                m = re.fullmatch(r"label_values\((.*),\s*(\w+)\)", var["definition"])
                match, label = substitute(m.group(1), values, rate_interval), m.group(2)
                got = self.central.api(f"label/{label}/values", **{"match[]": match})
                if not got:
                    raise CheckFailed(f"dashboard variable {var['name']} for {job}: no values")
                if var.get("includeAll"):
                    # A regex inside a PromQL string: its backslashes doubled, as Grafana does.
                    alternatives = "|".join(re.escape(v).replace("\\", "\\\\") for v in got)
                    values[var["name"]] = "(" + alternatives + ")"
                else:
                    values[var["name"]] = got[0] if var["name"] != "job" else job
            end = time.time()
            for panel in dashboard["panels"]:
                for target in panel.get("targets", []):
                    expr = substitute(target["expr"], values, rate_interval)
                    result = self.central.api("query_range", query=expr, start=f"{end - 120:.3f}",
                                              end=f"{end:.3f}", step=f"{self.interval}s")["result"]
                    opt_in = any(f in expr for f in OPT_IN_FAMILIES)
                    if opt_in and job == "corvane":
                        # The plain hosts leave the self metrics off: nothing to show.
                        if result:
                            raise CheckFailed(f"{panel['title']}: self metrics from plain hosts")
                        empty_opt_in += 1
                        continue
                    if "nf_conntrack" in expr and not self.conntrack:
                        continue
                    if not result:
                        raise CheckFailed(f"dashboard panel '{panel['title']}' for {job}: "
                                          f"no data for {expr}")
                    checked += 1
        log(f"dashboard: {checked} panel queries return data for the two jobs; the "
            f"{empty_opt_in} self-metric queries are empty for the plain job, as they should be"
            + ("" if self.conntrack else "; nf_conntrack is not loaded: its panels not checked"))

    def events(self):
        """A stopped host, a flapping device and devices replaced, at once."""
        plain = [h for h in self.hosts if not h.tls]
        churn = max(plain, key=lambda h: h.pairs)
        flap = next(h for h in plain if h is not churn)
        down = next(h for h in self.hosts if h not in (churn, flap))

        # Devices replaced: two pairs deleted, two created.
        gone = ["veth0a", "veth0b", "veth1a", "veth1b"]
        t_churn_start = time.time()
        churn.sh(["ip", "link", "del", "veth0a"])
        churn.sh(["ip", "link", "del", "veth1a"])
        t_deleted = time.time()
        for j in range(2):
            churn.sh(["ip", "link", "add", f"new{j}a", "type", "veth", "peer", "name", f"new{j}b"])
            churn.sh(["ip", "link", "set", f"new{j}a", "up"])
        new = ["new0a", "new0b", "new1a", "new1b"]

        # The flapping device: its peer, in the root namespace, goes down and up.
        for _ in range(5):
            run(["ip", "link", "set", flap.ext_root, "down"])
            time.sleep(0.2)
            run(["ip", "link", "set", flap.ext_root, "up"])
            time.sleep(0.2)

        down.stop()
        t_down = time.time()
        log(f"events: {down.target} stopped, ext0 on {flap.target} flapped 5 times, "
            f"2 veth pairs on {churn.target} replaced")

        def alert(name, instance, state, copy_rules=False):
            sel = f'ALERTS{{alertname="{name}",alertstate="{state}",instance="{instance}"'
            sel += ',rules="short-for"}' if copy_rules else ',rules=""}'
            return self.central.query(sel)

        wait_until("up 0 for the stopped host", 30 + 10 * self.interval, lambda: self.central.scalar_by(
            f'up{{instance="{down.target}"}}', "instance").get(down.target) == 0)
        wait_until("CorvaneDown pending (shipped rules)", 30 + 10 * self.interval,
                   lambda: alert("CorvaneDown", down.target, "pending"))
        wait_until("CorvaneDown firing (rules with for: shortened)", 30 + 15 * self.interval,
                   lambda: alert("CorvaneDown", down.target, "firing", copy_rules=True))
        others = [r["metric"]["instance"] for r in self.central.query('ALERTS{alertname="CorvaneDown"}')
                  if r["metric"]["instance"] != down.target]
        if others:
            raise CheckFailed(f"CorvaneDown for hosts that run: {others}")
        log(f"down: up 0 after {time.time() - t_down:.0f} s; CorvaneDown pending (shipped) and "
            "firing (copy) for that host only")

        flapping = wait_until("NetworkInterfaceFlapping firing", 30 + 10 * self.interval,
                              lambda: self.central.query(
                                  'ALERTS{alertname="NetworkInterfaceFlapping",alertstate="firing",'
                                  'rules=""}'))
        which = sorted((r["metric"]["instance"], r["metric"]["device"]) for r in flapping)
        if which != [(flap.target, "ext0")]:
            raise CheckFailed(f"NetworkInterfaceFlapping fires for {which}, not only "
                              f"{flap.target} ext0")
        log(f"flapping: NetworkInterfaceFlapping fires for {flap.target} ext0 only")

        # The replaced devices: the deleted ones have no sample after the
        # deletion, the new ones are there, and no scrape of that host failed.
        def new_ones_seen():
            devices = {r["metric"]["device"] for r in self.central.query(
                f'node_network_up{{instance="{churn.target}"}}')}
            return set(new) <= devices and not (set(gone) & devices)
        wait_until("the new devices at the central server and the deleted ones gone",
                   30 + 10 * self.interval, new_ones_seen)
        window = time.time() - t_churn_start + 30
        for dev in gone:
            late = [t for t, _ in self.samples(
                f'node_network_up{{instance="{churn.target}",device="{dev}"}}', window)
                if t > t_deleted]
            if late:
                raise CheckFailed(f"{dev} on {churn.target} deleted at {t_deleted:.3f} has samples "
                                  f"at {late}")
        ups = [v for _, v in self.samples(f'up{{instance="{churn.target}"}}', window)]
        if not ups or min(ups) != 1:
            raise CheckFailed(f"a scrape of {churn.target} failed during the device changes: {ups}")
        log(f"devices: the deleted go stale (no sample after the deletion), the new appear; "
            f"{len(ups)} scrapes of that host, none failed")

    def has_conntrack(self):
        h = self.hosts[0]
        return subprocess.run(["ip", "netns", "exec", h.ns, "test", "-e",
                               "/proc/sys/net/netfilter/nf_conntrack_count"]).returncode == 0

    def check(self):
        self.conntrack = self.has_conntrack()
        self.check_all_up()
        self.check_device_counts()
        self.check_traffic()
        # Rate windows need a few samples of every series at the central server.
        time.sleep(max(0, 6 * self.interval - 10))
        self.check_dashboard()
        self.events()

    # Measurements -----------------------------------------------------------

    def measure(self, seconds):
        parts = {"corvane": [(h.cgroup, h.proc.pid) for h in self.hosts],
                 "agents": [(a.cgroup, a.proc.pid) for a in self.agents],
                 "central": [(self.central.cgroup, self.central.proc.pid)]}

        def cpu_now():
            return {k: [self.cpu.seconds(g, p) for g, p in v] for k, v in parts.items()}

        def machine():
            with open("/proc/stat") as f:
                fields = [int(x) for x in f.readline().split()[1:]]
            return sum(fields), fields[3] + fields[4]

        appended = "prometheus_tsdb_head_samples_appended_total"
        c0, m0, a0, t0 = cpu_now(), machine(), self.central.metric_total(appended), time.time()
        time.sleep(seconds)
        c1, m1, a1, t1 = cpu_now(), machine(), self.central.metric_total(appended), time.time()
        wall = t1 - t0
        scrapes = wall / self.interval
        per_scrape = [(b - a) / scrapes * 1000 for a, b in zip(c0["corvane"], c1["corvane"])]
        rss = [rss_kib(h.proc.pid) / 1024 for h in self.hosts]
        # The agents' view, once the window has reached the central server.
        time.sleep(2 * self.interval + 6)
        at = t1
        win = f"{int(wall)}s"
        durations = [float(v) for r in self.central.query(
            f'scrape_duration_seconds{{job=~"corvane.*"}}[{win}]', at) for _, v in r["values"]]
        intervals = {}
        for q in ("0.5", "0.9", "0.99"):
            vals = self.central.scalar_by(
                f'max by (quantile) (prometheus_target_interval_length_seconds'
                f'{{job="prometheus-agent",interval="{self.interval}s",quantile="{q}"}})',
                "quantile", at)
            intervals[q] = vals.get(q, float("nan"))
        lag, pending, retried, failed = [], [], [], []
        for a in self.agents:
            retried.append(a.metric_total("prometheus_remote_storage_samples_retried_total"))
            failed.append(a.metric_total("prometheus_remote_storage_samples_failed_total"))
            highest = a.metric_total("prometheus_remote_storage_highest_timestamp_in_seconds")
            sent = a.metric_total("prometheus_remote_storage_queue_highest_sent_timestamp_seconds")
            lag.append(highest - sent)
            pending.append(a.metric_total("prometheus_remote_storage_samples_pending"))
        delays = self.end_to_end_delays()
        total, idle = m1[0] - m0[0], m1[1] - m0[1]
        return {
            "hosts": self.n,
            "devices": sum(len(h.devices()) for h in self.hosts),
            "build_s": self.build_seconds,
            "cpu_ms_per_scrape": per_scrape,
            "kept": [len(h.kept()) for h in self.hosts],
            "remote_write_lag_s": lag,
            "samples_pending": pending,
            "samples_retried": retried,
            "samples_failed": failed,
            "rss_mib": rss,
            "durations_ms": [d * 1000 for d in durations],
            "intervals_s": intervals,
            "samples_per_s": (a1 - a0) / wall,
            "delays_s": delays,
            "cpu_share": {k: sum(c1[k][i] - c0[k][i] for i in range(len(c0[k]))) / wall
                          for k in parts},
            "machine_busy": (1 - idle / total) if total else float("nan"),
            "agent_rss_mib": [rss_kib(a.proc.pid) / 1024 for a in self.agents],
            "central_rss_mib": rss_kib(self.central.proc.pid) / 1024,
        }

    def end_to_end_delays(self, count=10):
        """From a counter change in a host to its value at the central server."""
        delays = []
        hosts = [h for h in self.hosts if h.proc.poll() is None]
        for k in range(count):
            h = hosts[(k * 7) % len(hosts)]
            expr = f'node_network_receive_bytes_total{{instance="{h.target}",device="lo"}}'
            before = self.central.query(expr)
            old = float(before[0]["value"][1]) if before else 0
            send_on_lo(h, 1, 100)
            changed = time.time()
            try:
                wait_until(f"the change on {h.target} at the central server",
                           self.delay_limit(),
                           lambda: any(float(r["value"][1]) > old for r in self.central.query(expr)),
                           step=0.05)
                delays.append(time.time() - changed)
            except CheckFailed:
                # An overloaded fleet: the rest would wait as long; recorded as
                # not seen, which the report says.
                delays += [float("inf")] * (count - k)
                break
        return delays

    def delay_limit(self):
        return 30 + 10 * self.interval


def substitute(expr, values, rate_interval):
    expr = expr.replace("$__rate_interval", rate_interval)
    for name in sorted(values, key=len, reverse=True):
        expr = expr.replace("$" + name, values[name])
    return expr


# Report -----------------------------------------------------------------------


def duration_text(durations):
    if not durations:  # the central server has not received the window yet
        return "not arrived"
    return " / ".join(f"{percentile(durations, p):.1f}" for p in (50, 90, 99))


def hosts_text(result):
    return str(result["hosts"]) + ("" if result.get("checked", True) else "*")


def delay_text(delays):
    seen = [d for d in delays if d != float("inf")]
    text = f"{statistics.median(seen):.1f} / {max(seen):.1f}" if seen else "-"
    if len(seen) < len(delays):
        text += f"; {len(delays) - len(seen)} of {len(delays)} not seen in time"
    return text


def write_report(args, results):
    def q(values, pct):
        return percentile(values, pct)

    lines = [
        "# The fleet: sharded agents, a central server, corvane on every host",
        "",
        f"`sudo bench/fleet.py --sizes {args.sizes} --measure --interval {args.interval} "
        f"--window {args.window}" + (f" --beyond {args.beyond}" if args.beyond else "")
        + f"` on {os.cpu_count()} CPUs, {time.strftime('%Y-%m-%d')}.",
        "Every host is a network namespace of its own with 5 to 200 devices; a quarter serve "
        "TLS with basic auth, exclude their veths and have the self metrics on. Two agents "
        "scrape half of the fleet each and remote-write to the central server. Each fleet "
        f"was measured over {args.window} s in its steady state and then passed every check "
        "of the script" + (f", but for {args.beyond} hosts (marked *), which was measured only."
                           if args.beyond else "."),
        "",
        "| hosts | devices | corvane CPU per scrape, ms (median / p90 / max) | the same per "
        "device kept, µs (median) | corvane RSS, MiB (median / max) | scrape duration, ms "
        "(p50 / p90 / p99) | agents' interval p50 / p99, s | samples/s at central | change to "
        "central, s (median / max) |",
        "|---|---|---|---|---|---|---|---|---|",
    ]
    for r in results:
        c, rss, d, i, e = (r["cpu_ms_per_scrape"], r["rss_mib"], r["durations_ms"],
                           r["intervals_s"], r["delays_s"])
        lines.append(
            f"| {hosts_text(r)} | {r['devices']} | {statistics.median(c):.2f} / {q(c, 90):.2f} / "
            f"{max(c):.2f} | {statistics.median(x * 1000 / k for x, k in zip(c, r['kept'])):.0f} | "
            f"{statistics.median(rss):.1f} / {max(rss):.1f} | "
            f"{duration_text(d)} | {i['0.5']:.3f} / {i['0.99']:.3f} | "
            f"{r['samples_per_s']:.0f} | {delay_text(e)} |")
    lines += [
        "",
        f"Where the machine's CPU goes (CPU seconds per second; {os.cpu_count()}.0 is every CPU busy):",
        "",
        "| hosts | every corvane | both agents | central | machine busy | agents' RSS, MiB | "
        "central RSS, MiB | agents' remote-write lag, s (max) | samples pending (max) | "
        "samples retried / failed | fleet set-up, s |",
        "|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for r in results:
        s = r["cpu_share"]
        lines.append(
            f"| {hosts_text(r)} | {s['corvane']:.3f} | {s['agents']:.3f} | {s['central']:.3f} | "
            f"{100 * r['machine_busy']:.0f}% | "
            f"{' + '.join(f'{x:.0f}' for x in r['agent_rss_mib'])} | {r['central_rss_mib']:.0f} | "
            f"{max(r['remote_write_lag_s']):.1f} | {max(r['samples_pending']):.0f} | "
            f"{sum(r['samples_retried']):.0f} / {sum(r['samples_failed']):.0f} | "
            f"{r['build_s']:.0f} |")
    if args.plot and os.path.exists(args.plot):
        lines += ["", f"![CPU against fleet size]({os.path.basename(args.plot)})"]
    with open(args.out, "w") as f:
        f.write("\n".join(lines) + "\n")
    with open(os.path.splitext(args.out)[0] + ".json", "w") as f:
        json.dump(results, f, indent=1)


def write_plot(results, path):
    gnuplot = shutil.which("gnuplot")
    if gnuplot is None:
        log("gnuplot not installed: no plot")
        return
    with tempfile.NamedTemporaryFile("w", suffix=".dat", delete=False) as f:
        for r in results:
            s = r["cpu_share"]
            f.write(f"{r['hosts']} {s['corvane']} {s['agents']} {s['central']} "
                    f"{os.cpu_count() * r['machine_busy']}\n")
        data = f.name
    script = f"""
set terminal pngcairo size 800,500 font ",10"
set output "{path}"
set xlabel "hosts"
set ylabel "CPU seconds per second ({os.cpu_count()} CPUs)"
set key top left
set grid
plot "{data}" using 1:2 with linespoints title "every corvane", \\
     "{data}" using 1:3 with linespoints title "both agents", \\
     "{data}" using 1:4 with linespoints title "central server", \\
     "{data}" using 1:5 with linespoints title "whole machine"
"""
    try:
        subprocess.run([gnuplot], input=script, text=True, check=True, stdout=subprocess.DEVNULL)
    finally:
        os.unlink(data)


# Main ---------------------------------------------------------------------------


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--binary", default=os.path.join(ROOT, "build", "corvane"))
    p.add_argument("--sizes", default="10", help="fleet sizes, comma-separated")
    p.add_argument("--interval", type=int, default=5, help="scrape and rule interval, seconds")
    p.add_argument("--short", action="store_true",
                   help="the short form: 4 hosts, 1 s interval, checks only")
    p.add_argument("--measure", action="store_true", help="measure each fleet before its checks")
    p.add_argument("--beyond", default="",
                   help="sizes measured after --sizes but not checked: beyond what the machine carries")
    p.add_argument("--window", type=int, default=60, help="measurement window, seconds")
    p.add_argument("--out", default=os.path.join(ROOT, "bench", "fleet.md"))
    p.add_argument("--plot", default=os.path.join(ROOT, "bench", "fleet.png"))
    p.add_argument("--scratch", default=None, help="folder for the run's files (default: /tmp)")
    args = p.parse_args()
    if args.short:
        args.sizes, args.interval, args.measure = "4", 1, False
    if os.geteuid() != 0:
        print("fleet: skipped: needs root for network namespaces", file=sys.stderr)
        return SKIP
    for tool in ("prometheus", "openssl", "htpasswd", "ip"):
        if shutil.which(tool) is None:
            print(f"fleet: {tool} is not installed (make deps)", file=sys.stderr)
            return 2
    if not os.access(args.binary, os.X_OK):
        print(f"fleet: no corvane at {args.binary}", file=sys.stderr)
        return 2

    res = Resources()

    def on_signal(signum, _frame):
        raise SystemExit(128 + signum)
    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, on_signal)

    results, started = [], time.monotonic()
    try:
        sizes = [(int(x), True) for x in args.sizes.split(",")]
        if args.measure and args.beyond:
            sizes += [(int(x), False) for x in args.beyond.split(",")]
        for n, checked in sizes:
            fleet = Fleet(args, n, res)
            try:
                fleet.build()
                if args.measure:
                    # The steady state first: the events below stop a host.
                    time.sleep(3 * args.interval)
                    fleet.check_all_up()
                    results.append(fleet.measure(args.window) | {"checked": checked})
                    log(f"measured {n} hosts")
                if checked:
                    fleet.check()
                if not args.measure:
                    shutil.rmtree(fleet.workdir, ignore_errors=True)
            finally:
                res.cleanup()
        if args.measure:
            write_plot(results, args.plot)
            write_report(args, results)
            log(f"wrote {args.out}")
    except CheckFailed as e:
        log(f"FAILED: {e} (files under {fleet.workdir})")
        return 1
    finally:
        res.cleanup()
    log(f"passed in {time.monotonic() - started:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
