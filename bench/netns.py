#!/usr/bin/env python3
"""The namespaces' path at 200 namespaces and 5,000 processes against its kernel floor.

Builds --namespaces network namespaces of three devices each (lo and a veth
pair, all up, an address and a permanent IPv4 neighbour on one end); the
last --unnamed of them lose their name under /run/netns and live on through
the processes in them. About --processes sleeping processes run in all: ten
in each unnamed namespace, five in each of the first half of the named ones,
the rest in the root namespace, so that discovery, which walks
/proc/*/ns/net at every scrape, has a host's worth of processes to look at.
One corvane runs in the root namespace with --netns and its default
collectors, another with --no-netns.

It measures, in alternated blocks whose order turns from block to block:
  - the namespaces' path: k scrapes of /metrics/netns (the service's CPU
    from the schedstat of every thread, the namespace opener's included)
    against k runs of netns_floor (the same discovery, setns, dumps and
    files with raw system calls; its own CPU), the ratio of each block and
    their median;
  - the host's path with the feature on against off: k scrapes of /metrics
    from each service;
  - the RSS high-water mark of the service with --netns after its scrapes.
It writes its section of --out (bench/results.md), replacing the one a
previous run wrote.

So that nothing else on the machine is counted, and nothing is left behind
whatever happens, the run re-executes itself in a PID and mount namespace of
its own (unshare): its /proc shows only its own processes, and /run/netns is
a fresh tmpfs there that holds only its namespaces. Every process it starts
is stopped by its id on the way out; when the run ends the kernel ends
whatever is left in its PID namespace, and its namespaces go with its mount
namespace.

Needs root, unshare (util-linux) and iproute2.

  sudo bench/netns.py
  sudo bench/netns.py --namespaces 50 --processes 1000 --blocks 5 --out /tmp/netns.md
"""

import argparse
import ctypes
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.dont_write_bytecode = True  # no __pycache__ left in the source tree
from benchlib import (ROOT, Resources, as_list, exposition_samples, free_port, ip_batch, log, mib,
                      parse_kv, proc_cpu_ns, rss_kib, run, shown)

INNER = "CORVANE_NETNS_BENCH_INNER"  # set once the run is in its own PID and mount namespace
CLONE_NEWNET = 0x40000000
HEADING = "## The namespaces' path against its floor"
NAME = "cvnsb{:03d}"
PER_UNNAMED = 10  # processes in each unnamed namespace
PER_NAMED = 5  # in each of the first half of the named ones






# Isolation ---------------------------------------------------------------------


def reexec_isolated():
    """Runs this script again as the first process of a PID namespace with a
    mount namespace of its own; --kill-child ends it if unshare is killed."""
    argv = ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child",
            sys.executable, os.path.abspath(__file__), *sys.argv[1:]]
    os.environ[INNER] = "1"
    os.execvp("unshare", argv)


def mounted(path):
    """Whether path is a mount point of this mount namespace (a bind mount of
    a folder onto itself included, which os.path.ismount does not see)."""
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4] == path for line in f)


def private_run_netns():
    """/run/netns as a fresh tmpfs of this mount namespace: the copies of the
    host's names are detached first (each would hold its namespace alive
    while the run lasts), and the run's own names never show on the host."""
    while mounted("/run/netns"):
        run(["umount", "--lazy", "/run/netns"])
    os.makedirs("/run/netns", exist_ok=True)
    run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0755", "corvane-netns-bench", "/run/netns"])


# Namespaces and processes ---------------------------------------------------------


def make_namespaces(res, count):
    names = [NAME.format(i) for i in range(count)]
    with tempfile.NamedTemporaryFile("w", suffix=".batch") as f:
        f.write("".join(f"netns add {n}\n" for n in names))
        f.flush()
        run(["ip", "-batch", f.name])
    res.namespaces += names
    for n in names:
        ip_batch(n, ["link set lo up", "link add eth0 type veth peer name eth1",
                     "link set eth0 up", "link set eth1 up", "addr add 10.0.0.1/24 dev eth0",
                     "neigh add 10.0.0.2 lladdr 02:00:00:00:00:02 dev eth0 nud permanent"])
    return names


LIBC = ctypes.CDLL(None, use_errno=True)


def sleeper(res, netns=None):
    """A sleeping process, in the namespace at path netns (or the caller's)."""
    def enter():
        fd = os.open(netns, os.O_RDONLY)
        if LIBC.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), f"setns {netns}")
        os.close(fd)
    proc = subprocess.Popen(["sleep", "infinity"], stdin=subprocess.DEVNULL,
                            preexec_fn=enter if netns else None)
    res.processes.append(proc)


def process_count():
    return sum(1 for e in os.listdir("/proc") if e.isdigit())


def populate(res, names, unnamed, processes):
    """The sleeping processes; then the unnamed namespaces lose their names."""
    named = names[:len(names) - unnamed]
    for n in names[len(names) - unnamed:]:
        for _ in range(PER_UNNAMED):
            sleeper(res, f"/run/netns/{n}")
    for n in named[:len(named) // 2]:
        for _ in range(PER_NAMED):
            sleeper(res, f"/run/netns/{n}")
    for _ in range(max(0, processes - process_count())):
        sleeper(res)
    if unnamed:
        with tempfile.NamedTemporaryFile("w", suffix=".batch") as f:
            f.write("".join(f"netns del {n}\n" for n in names[len(names) - unnamed:]))
            f.flush()
            run(["ip", "-batch", f.name])
        res.namespaces = named


# The services ---------------------------------------------------------------------


class Service:
    def __init__(self, args, res, workdir, name, netns):
        self.port = free_port()
        self.name = name
        config = os.path.join(workdir, f"{name}.yaml")
        with open(config, "w") as f:
            f.write(f"log:\n  log_path: {workdir}/{name}.log\n")
        argv = [args.binary, f"--config={config}", f"--web.listen-address=127.0.0.1:{self.port}",
                "--netns" if netns else "--no-netns"]
        self.stderr = os.path.join(workdir, f"{name}.stderr")
        with open(self.stderr, "w") as err:
            self.proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=err)
        res.processes.append(self.proc)
        self.args = args

    def wait_ready(self):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                with open(self.stderr, errors="replace") as f:
                    raise RuntimeError(f"{self.name} ended with status {self.proc.returncode}: {f.read()[-2000:]}")
            r = subprocess.run([self.args.probe, "get", "--port", str(self.port), "--path", "/healthz",
                                "--count", "1"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if r.returncode == 0:
                return
            time.sleep(0.05)
        raise RuntimeError(f"{self.name} did not answer /healthz within 30 s")

    def probe(self, path, count):
        return parse_kv(run([self.args.probe, "get", "--port", str(self.port), "--path", path,
                             "--count", str(count)]))

    def text(self, path):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}{path}", timeout=60) as r:
            return r.read().decode()


def floor(args, repeat, warmup=1):
    return parse_kv(run([args.floor, "--repeat", str(repeat), "--warmup", str(warmup)]))


# Checks before measuring ------------------------------------------------------------


def check_served(service, names, namespaces):
    """The service reads every namespace, each with its three devices, and
    no collector fails in any; named ones under their names."""
    counts, devices, named = {}, {}, set()
    for family, labels, value in exposition_samples(service.text("/metrics/netns")):
        if family.startswith("corvane_netns_"):
            counts[(family, labels.get("reason", labels.get("collector", "")))] = value
        elif family == "node_network_up":
            devices[labels["netns_inode"]] = devices.get(labels["netns_inode"], 0) + 1
            if labels["netns"]:
                named.add(labels["netns"])
    problems = []
    if counts.get(("corvane_netns_found", "")) != namespaces or counts.get(("corvane_netns_read", "")) != namespaces:
        problems.append(f"found/read {counts.get(('corvane_netns_found', ''))}/{counts.get(('corvane_netns_read', ''))}")
    bad = {k: v for k, v in counts.items() if k[0] in ("corvane_netns_omitted", "corvane_netns_collector_failures") and v}
    if bad:
        problems.append(f"omitted or failing: {bad}")
    if len(devices) != namespaces or set(devices.values()) != {3}:
        problems.append(f"devices per namespace: {sorted(set(devices.values()))} over {len(devices)} namespaces")
    if named != set(names):
        problems.append(f"named namespaces served: {len(named)} of {len(names)}")
    if problems:
        raise RuntimeError("the namespaces' path does not serve what was built: " + "; ".join(problems))


def check_floor(f, namespaces):
    if f["namespaces"] != namespaces or f["links"] != 3 * namespaces or f["failures"]:
        raise RuntimeError(f"netns_floor saw {f['namespaces']} namespaces, {f['links']} links, "
                           f"{f['failures']} failures; expected {namespaces}, {3 * namespaces}, 0")


# Measuring -------------------------------------------------------------------------


def scrape_block(service, path, count):
    before = proc_cpu_ns(service.proc.pid)
    p = service.probe(path, count)
    return (proc_cpu_ns(service.proc.pid) - before) / count, p


def measure_netns(args, on):
    rows = []
    for block in range(args.blocks):
        def scrapes():
            return scrape_block(on, "/metrics/netns", args.scrapes)
        def floors():
            return floor(args, args.scrapes)
        if block % 2 == 0:
            (cpu, p), f = scrapes(), floors()
        else:
            f = floors()
            cpu, p = scrapes()
        rows.append(dict(cpu=cpu, wall=statistics.median(as_list(p["wall_ns"])), floor_cpu=f["cpu_ns_per_run"],
                         floor_wall=statistics.median(as_list(f["wall_ns"])), probe=p, floor=f))
        log(f"block {block + 1}: scrape CPU {cpu / 1e6:.1f} ms, floor CPU {f['cpu_ns_per_run'] / 1e6:.1f} ms, "
            f"ratio {cpu / f['cpu_ns_per_run']:.3f}")
    return rows


def profile(args, on, folder):
    """perf records of the service over four blocks' scrapes and of the floor
    over as many runs, in folder (service.data, floor.data)."""
    os.makedirs(folder, exist_ok=True)
    # corvane is built without frame pointers: the call graphs come from the stacks.
    record = ["perf", "record", "-F", "999", "--call-graph", "dwarf,16384", "--quiet"]
    perf = subprocess.Popen([*record, "-o", os.path.join(folder, "service.data"), "-p", str(on.proc.pid)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)  # perf attached
    on.probe("/metrics/netns", 4 * args.scrapes)
    perf.send_signal(signal.SIGINT)
    perf.wait()
    run([*record, "-o", os.path.join(folder, "floor.data"), "--", args.floor, "--repeat",
         str(4 * args.scrapes)], stderr=subprocess.DEVNULL)
    log(f"perf records in {folder}: perf report -i {folder}/service.data --no-children")
    return phases(os.path.join(folder, "service.data"))


# Where the service's time goes: each sample of a scrape by the outermost of
# these frames on its stack (any of the names; where a parent is given, only
# when called directly by it), and by whether it fell in the kernel.
PHASES = [
    ("discovery", ("DiscoverNetns",), None),
    ("owners (cgroup files)", ("ReadProcFile", "OwnerOf"), "NetnsRegistry::Collect"),
    ("the opener thread", ("NetnsOpener::Run",), None),
    ("arp (the link and neighbour dumps)", ("ArpCollector::Collect",), None),
    ("conntrack", ("ConntrackCollector::Collect",), None),
    ("netclass (the ethtool dump)", ("NetClassCollector::Collect",), None),
    ("netdev", ("NetDevCollector::Collect",), None),
    ("netstat", ("NetStatCollector::Collect",), None),
    ("sockstat", ("SockStatCollector::Collect",), None),
    ("namespace labels added", ("NetnsSampleCopier", "AddNetnsSamples"), None),
    ("gathering (prom::Organize)", ("prom::Organize",), None),
    ("text encoding", ("EncodeText",), None),
]
REST = "the rest of the registry (closing, freeing)"
SERVING = "serving (HTTP, threads)"


def phase_of(stack):
    """stack: frames from the root to the leaf."""
    for i, frame in enumerate(stack):
        for name, keys, parent in PHASES:
            if any(k in frame for k in keys) and (parent is None or (i > 0 and parent in stack[i - 1])):
                return name
    return REST if any("NetnsRegistry::Collect" in f for f in stack) else SERVING


def phases(data):
    """{phase: [kernel samples, user samples]} of a perf record, with the total."""
    out = subprocess.run(["perf", "script", "-i", data, "-F", "ip,sym,dso"], check=True,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    counts, total = {}, 0
    for sample in out.split("\n\n"):
        frames = [line.strip() for line in sample.splitlines() if line.strip()]
        if not frames:
            continue
        where = phase_of(frames[::-1])
        counts.setdefault(where, [0, 0])[0 if "[kernel.kallsyms]" in frames[0] else 1] += 1
        total += 1
    return counts, total


def measure_host(args, on, off):
    rows = []
    for block in range(args.blocks):
        order = (on, off) if block % 2 == 0 else (off, on)
        cpu = {s.name: scrape_block(s, "/metrics", args.host_scrapes)[0] for s in order}
        rows.append(cpu)
    return rows


# Reporting -------------------------------------------------------------------------


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown CPU"


def profile_table(rows, profiled):
    """The service's CPU per scrape shared out by phase, as the samples fell."""
    counts, total = profiled
    cpu = statistics.median(r["cpu"] for r in rows) / 1e6
    names = [n for n, _, _ in PHASES] + [REST, SERVING]
    lines = ["", f"Where the service's CPU goes (`--profile`, `perf record -F 999 --call-graph dwarf`, "
             f"{total} samples), the median CPU per scrape shared out by the samples' phase:", "",
             "| phase | kernel ms | user ms |", "|---|---:|---:|"]
    for n in names:
        k, u = counts.get(n, [0, 0])
        if k + u:
            lines.append(f"| {n} | {k * cpu / total:.1f} | {u * cpu / total:.1f} |")
    kernel = sum(c[0] for c in counts.values())
    lines.append(f"| all | {kernel * cpu / total:.1f} | {(total - kernel) * cpu / total:.1f} |")
    return lines


def section(args, setup, rows, host_rows, memory, loads, profiled):
    def ms(ns):
        return f"{ns / 1e6:.2f}"
    ratios = [r["cpu"] / r["floor_cpu"] for r in rows]
    wall_ratios = [r["wall"] / r["floor_wall"] for r in rows]
    host_ratios = [r["on"] / r["off"] for r in host_rows]
    ratio = statistics.median(ratios)
    host_ratio = statistics.median(host_ratios)
    hwm = mib(memory["hwm_kib"])
    last = rows[-1]
    n = args.namespaces
    command = "sudo bench/netns.py" + "".join(
        f" --{k.replace('_', '-')} {getattr(args, k)}" for k, d in DEFAULTS.items() if getattr(args, k) != d)
    lines = [
        HEADING,
        "",
        f"From `{command}` (`netns_floor`: see [README.md](README.md)), in a PID and mount namespace "
        f"of its own. {n} network namespaces of three devices each (lo and a veth pair, up, an "
        f"address and an IPv4 neighbour), {args.unnamed} of them unnamed (held by their processes "
        f"only); {setup['processes']} processes, {setup['in_namespaces']} of them in those namespaces. "
        f"One corvane in the root namespace with `--netns` and its default collectors, one with "
        f"`--no-netns`. The floor makes the same discovery (`/run/netns` and every "
        f"`/proc/<pid>/ns/net`, the owners' cgroup files), enters each namespace, opens its route "
        f"and generic netlink sockets and its six files there and comes back, then makes the link, "
        f"neighbour and ethtool link modes dumps and reads the files to their end, with raw system "
        f"calls.",
        "",
        f"Measured {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())} on {os.uname().nodename} "
        f"({os.cpu_count()} CPUs, {cpu_model()}, kernel {os.uname().release}, load average "
        f"{loads[0]:.2f} before and {loads[1]:.2f} after); {args.blocks} blocks, each of "
        f"{args.scrapes} scrapes and {args.scrapes} floor runs, the order turned from block to block; "
        f"for the host's path {args.blocks} blocks of {args.host_scrapes} scrapes of each service. "
        f"CPU per scrape from the schedstat of every thread of the service; ratios are medians of "
        f"the blocks' ratios.",
        "",
        "| what | scrape CPU ms | floor CPU ms | CPU / floor (median) | each block | scrape ms (wall) | "
        "floor ms (wall) | wall / floor | per namespace, CPU µs (scrape / floor) |",
        "|---|---:|---:|---:|---|---:|---:|---:|---|",
        f"| {n} namespaces, {last['floor']['links']} links, {last['probe']['samples']} samples, "
        f"{last['probe']['body_bytes']} bytes | {ms(statistics.median(r['cpu'] for r in rows))} | "
        f"{ms(statistics.median(r['floor_cpu'] for r in rows))} | {ratio:.3f} | "
        f"{', '.join(f'{x:.3f}' for x in ratios)} | {ms(statistics.median(r['wall'] for r in rows))} | "
        f"{ms(statistics.median(r['floor_wall'] for r in rows))} | {statistics.median(wall_ratios):.3f} | "
        f"{statistics.median(r['cpu'] for r in rows) / n / 1e3:.0f} / "
        f"{statistics.median(r['floor_cpu'] for r in rows) / n / 1e3:.0f} |",
        "",
        "| the host's path (`/metrics`) | CPU ms per scrape, feature on | off | on / off (median) | each block |",
        "|---|---:|---:|---:|---|",
        f"| {setup['host_devices']} devices in the root namespace | "
        f"{ms(statistics.median(r['on'] for r in host_rows))} | {ms(statistics.median(r['off'] for r in host_rows))} | "
        f"{host_ratio:.3f} | {', '.join(f'{x:.3f}' for x in host_ratios)} |",
        "",
        f"RSS of the service with `--netns` after {memory['scrapes']} scrapes of the namespaces' "
        f"path: {shown(mib(memory['rss_kib']), '.1f')} MiB, high-water mark "
        f"{shown(hwm, '.1f')} MiB.",
        "",
        f"Goals: CPU / floor at most 1.3: {ratio:.2f} ({'met' if ratio <= 1.3 else 'not met'}); the "
        f"host's path unchanged with the feature on: {host_ratio:.3f}; RSS high-water mark at most "
        f"24 MiB: {shown(hwm, '.1f')} ({'met' if hwm is not None and hwm <= 24 else 'not met'}).",
    ]
    if profiled:
        lines += profile_table(rows, profiled)
    return "\n".join(lines) + "\n"


def write_section(path, text):
    """Replaces this benchmark's section of path (from its heading to the
    next one of the same level), or appends it."""
    old = open(path).read() if os.path.exists(path) else ""
    start = old.find(HEADING + "\n")
    if start < 0:
        new = old.rstrip("\n") + ("\n\n" if old else "") + text
    else:
        nxt = old.find("\n## ", start + len(HEADING))
        new = old[:start] + text + (old[nxt:] if nxt >= 0 else "")
    with open(path, "w") as f:
        f.write(new)


# Main -------------------------------------------------------------------------------

DEFAULTS = dict(namespaces=200, unnamed=100, processes=5000, blocks=9, scrapes=5, host_scrapes=1000,
                warmup=3, soak=0)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--binary", default=os.path.join(ROOT, "build/corvane"))
    p.add_argument("--floor", default=os.path.join(ROOT, "build/bench/netns_floor"))
    p.add_argument("--probe", default=os.path.join(ROOT, "build/bench/scrape_probe"))
    p.add_argument("--namespaces", type=int, default=DEFAULTS["namespaces"])
    p.add_argument("--unnamed", type=int, default=DEFAULTS["unnamed"], help="of them without a name")
    p.add_argument("--processes", type=int, default=DEFAULTS["processes"], help="processes in all, roughly")
    p.add_argument("--blocks", type=int, default=DEFAULTS["blocks"], help="alternated blocks")
    p.add_argument("--scrapes", type=int, default=DEFAULTS["scrapes"],
                   help="scrapes of the namespaces' path (and floor runs) per block")
    p.add_argument("--host-scrapes", type=int, default=DEFAULTS["host_scrapes"],
                   help="scrapes of /metrics per service per block")
    p.add_argument("--warmup", type=int, default=DEFAULTS["warmup"])
    p.add_argument("--soak", type=int, default=DEFAULTS["soak"],
                   help="more scrapes of the namespaces' path before the RSS reading")
    p.add_argument("--profile", metavar="FOLDER",
                   help="after measuring, perf records of the service and the floor into FOLDER")
    p.add_argument("--out", default=os.path.join(ROOT, "bench/results.md"))
    args = p.parse_args()
    if os.geteuid() != 0:
        sys.exit("netns: needs root (namespaces, setns)")
    for tool in (args.binary, args.floor, args.probe):
        if not os.access(tool, os.X_OK):
            sys.exit(f"netns: {tool} is missing; build with -DCORVANE_BUILD_BENCH=ON")
    if not 0 <= args.unnamed <= args.namespaces or min(args.namespaces, args.blocks, args.scrapes,
                                                         args.host_scrapes, args.warmup) < 1:
        sys.exit("netns: namespaces, blocks, scrapes and warmup must be positive, unnamed at most namespaces")
    if shutil.which("unshare") is None or shutil.which("ip") is None:
        sys.exit("netns: needs unshare (util-linux) and ip (iproute2)")
    if args.profile and shutil.which("perf") is None:
        sys.exit("netns: --profile needs perf (linux-perf)")
    if os.environ.get(INNER) is None:
        reexec_isolated()
    if os.getpid() != 1:
        sys.exit("netns: not the first process of its PID namespace")

    def interrupt(signo, frame):
        raise KeyboardInterrupt
    for s in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, interrupt)
    res = Resources()
    workdir = tempfile.mkdtemp(prefix="corvane-netns-bench-")
    status = 1
    try:
        loads = [os.getloadavg()[0]]
        private_run_netns()
        started = time.monotonic()
        names = make_namespaces(res, args.namespaces)
        populate(res, names, args.unnamed, args.processes)
        setup = dict(processes=process_count(),
                     in_namespaces=args.unnamed * PER_UNNAMED + (args.namespaces - args.unnamed) // 2 * PER_NAMED,
                     host_devices=len(os.listdir("/sys/class/net")))
        log(f"{args.namespaces} namespaces and {setup['processes']} processes in {time.monotonic() - started:.0f} s")
        on = Service(args, res, workdir, "on", netns=True)
        off = Service(args, res, workdir, "off", netns=False)
        on.wait_ready()
        off.wait_ready()
        check_served(on, names[:args.namespaces - args.unnamed], args.namespaces)
        check_floor(floor(args, 1, 0), args.namespaces)
        on.probe("/metrics/netns", args.warmup)
        for s in (on, off):
            s.probe("/metrics", args.warmup)
        rows = measure_netns(args, on)
        host_rows = measure_host(args, on, off)
        if args.soak:
            on.probe("/metrics/netns", args.soak)
        profiled = profile(args, on, args.profile) if args.profile else None
        memory = dict(rss_kib=rss_kib(on.proc.pid), hwm_kib=rss_kib(on.proc.pid, "VmHWM"),
                      scrapes=1 + args.warmup + args.blocks * args.scrapes + args.soak)
        loads.append(os.getloadavg()[0])
        text = section(args, setup, rows, host_rows, memory, loads, profiled)
        write_section(args.out, text)
        print(text)
        status = 0
    except KeyboardInterrupt:
        log("interrupted; cleaning up")
        status = 130
    except (RuntimeError, subprocess.CalledProcessError, OSError) as e:
        log(f"failed: {e}")
    finally:
        res.cleanup()
        shutil.rmtree(workdir, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
