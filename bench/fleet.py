#!/usr/bin/env python3
"""A simulated fleet scraped by sharded Prometheus agents into a central server.

Builds N hosts, each a network namespace of its own with its own corvane and
its own devices (5 to 200: veth pairs, bridges, addresses, IPv4
neighbours) and an uplink: a veth from the root namespace with addresses from
198.18.0.0/15. Every fourth host serves over TLS with basic auth, excludes its
veths, turns the self metrics on and adds the softnet, qdisc, sockets, ethtool
and link collectors (holding a bound UDP socket for sockets). Two Prometheus agents, each configured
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
data for each job, but for those no host of the fleet can answer (bonds, the
drivers' drop counters), which are only run. And a corvane in the root
namespace with --netns finds every host, and counts each host's lo traffic as
the host's own does.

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

The parts, each a module of its own beside this one: fleet_hosts.py (the
hosts' namespaces, devices and corvane), fleet_prometheus.py (the agents and
the central server), fleet_checks.py, fleet_self.py and fleet_events.py (the checks),
fleet_netns.py (the fleet from the root namespace),
fleet_measure.py and fleet_report.py (--measure); benchlib.py holds what the
Python benchmarks share.
"""

import argparse
import os
import shutil
import signal
import sys
import tempfile
import time

import yaml

sys.dont_write_bytecode = True  # no __pycache__ left in the source tree
from benchlib import ROOT, Resources, log, stop_process
from fleet_checks import (CheckFailed, check_all_up, check_dashboard, check_device_counts,
                          check_traffic, has_conntrack)
from fleet_events import events
from fleet_self import check_process_metrics
from fleet_hosts import Host, device_counts, lock_addresses, make_tls
from fleet_measure import CpuMeter, measure
from fleet_netns import NetnsView, check_netns, measure_netns
from fleet_prometheus import SHIPPED_RULES, Prometheus, agent_config, central_config, short_rules
from fleet_report import write_plot, write_report

SKIP = 77  # CTest's skip status


class Fleet:
    """N hosts, two agents that scrape half of them each, and a central server."""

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
        self.central, self.agents = None, []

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
        self.netns_view = NetnsView(self, ca, password_file)
        self.netns_view.start(self.res, self.args.binary, self.workdir, self.cpu)

        targets = {}
        for job, hosts in self.jobs.items():
            path = os.path.join(self.workdir, f"targets-{job}.yml")
            with open(path, "w") as f:
                yaml.safe_dump([{"targets": [h.target for h in hosts]}], f)
            targets[job] = path

        self.central = Prometheus("central", self.workdir)
        copy_path = os.path.join(self.central.dir, "corvane-rules-short-for.yml")
        short_rules(copy_path, self.interval)
        central_config(self.central, self.interval, [SHIPPED_RULES, copy_path])
        self.central.start(self.res, self.cpu, [
            f"--storage.tsdb.path={self.central.dir}/data", "--web.enable-remote-write-receiver"])
        self.agents = [Prometheus(f"agent-{i}", self.workdir) for i in range(2)]
        for i, agent in enumerate(self.agents):
            agent_config(i, self.interval, targets, ca, password_file, agent, self.central)
            agent.start(self.res, self.cpu, ["--enable-feature=agent",
                                             f"--storage.agent.path={agent.dir}/data"])
        for p in [self.central] + self.agents:
            p.wait_ready()

    def stop_agents(self):
        """The agents before everything else, while the central server still
        takes what they flush on their way out: stopped after it, each would
        retry until killed."""
        for agent in self.agents:
            if agent.proc is not None:
                stop_process(agent.proc)

    def check(self):
        """Every check of the steady state, then the events."""
        conntrack = has_conntrack(self)
        check_all_up(self)
        check_device_counts(self)
        check_traffic(self)
        check_netns(self)
        # Rate windows need a few samples of every series at the central server.
        time.sleep(max(0, 6 * self.interval - 10))
        check_dashboard(self, conntrack)
        check_process_metrics(self)
        events(self)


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

    def on_signal(signum, _frame):
        raise SystemExit(128 + signum)
    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, on_signal)

    lock = lock_addresses()
    res = Resources()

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
                    check_all_up(fleet)
                    results.append(measure(fleet, args.window) | measure_netns(fleet)
                                   | {"checked": checked})
                    log(f"measured {n} hosts")
                if checked:
                    fleet.check()
                if not args.measure:
                    shutil.rmtree(fleet.workdir, ignore_errors=True)
            finally:
                fleet.stop_agents()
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
        lock.close()  # once the addresses are gone
    log(f"passed in {time.monotonic() - started:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
