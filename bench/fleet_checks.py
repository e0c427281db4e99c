"""The fleet's checks in its steady state, each failing the run when it does
not hold: every host up and scraped by one agent, each host's series the
devices it keeps, a known amount of traffic counted exactly, and every query
of the shipped dashboard answered. The events (a host
stopped, a device flapping, devices replaced) are in fleet_events.py.

Each check takes the Fleet (fleet.py) and asks its central server.
Single-threaded use only.
"""

import json
import os
import re
import subprocess
import time
import urllib.error

from benchlib import ROOT, in_namespace, log
from fleet_hosts import send_on_lo

DASHBOARD = os.path.join(ROOT, "deploy", "grafana", "corvane-dashboard.json")

# The traffic check: datagrams of a known size sent to a listener on each
# host's lo. Every byte of the IPv4 packet is counted by lo's receive counter.
TRAFFIC_DATAGRAMS = 200
TRAFFIC_PAYLOAD = 1000
TRAFFIC_BYTES = TRAFFIC_DATAGRAMS * (TRAFFIC_PAYLOAD + 28)
# Nothing else uses lo inside a host; the margin covers a stray packet.
TRAFFIC_TOLERANCE = 0.01

# Families that only the TLS hosts serve: the self metrics and the collectors
# they add to the default set.
OPT_IN_FAMILIES = ("corvane_scrape_collector_", "node_softnet_", "node_qdisc_",
                   "node_tcp_connection_states", "node_tcp_listen_queue_", "node_tcp_receive_queued",
                   "node_tcp_transmit_queued", "node_udp_", "corvane_sockets_", "node_ethtool_",
                   "node_network_link_info", "node_bridge_", "node_bonding_")

# Panel queries that no host of the fleet can answer, with the reason: they are
# run (Prometheus must accept them) but their data is not checked.
NOT_IN_FLEET = (
    ("node_bonding_", "no host has a bond"),
    ('{__name__=~"node_ethtool_',
     "the veths' drop counters are per queue, which ethtool.exclude leaves out by default"),
)


class CheckFailed(Exception):
    pass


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


def scrape_errors(fleet):
    """Each failing target's last error, as its agent says."""
    errors = {}
    for agent in fleet.agents:
        for t in agent.api("targets", state="active")["activeTargets"]:
            if t["health"] != "up":
                errors[t["labels"]["instance"]] = t["lastError"]
    return errors


def check_all_up(fleet):
    want = {h.target for h in fleet.hosts}

    def all_up():
        ups = fleet.central.scalar_by('up{job=~"corvane.*"}', "instance")
        return set(ups) == want and all(v == 1 for v in ups.values())
    try:
        wait_until("every host's up is 1 at the central server", 30 + 20 * fleet.interval, all_up)
    except CheckFailed as e:
        raise CheckFailed(f"{e}; the agents' errors: {scrape_errors(fleet)}") from None
    # Each target scraped by exactly one agent.
    owners = {}
    for agent in fleet.agents:
        for t in agent.api("targets", state="active")["activeTargets"]:
            if t["labels"]["job"].startswith("corvane"):
                owners.setdefault(t["labels"]["instance"], []).append(agent.name)
    shared = {t: a for t, a in owners.items() if len(a) != 1}
    if set(owners) != want or shared:
        raise CheckFailed(f"sharding: {len(owners)} of {len(want)} targets owned, shared: {shared}")
    split = [sum(1 for a in owners.values() if a == [agent.name]) for agent in fleet.agents]
    log(f"up: all {len(want)} hosts at 1; agents scrape {split[0]} and {split[1]}")


def check_device_counts(fleet):
    counts = fleet.central.scalar_by('count by (instance) (node_network_up{job=~"corvane.*"})',
                                     "instance")
    wrong = {h.target: (counts.get(h.target), len(h.kept())) for h in fleet.hosts
             if counts.get(h.target) != len(h.kept())}
    if wrong:
        raise CheckFailed(f"node_network_up series (seen, devices kept): {wrong}")
    log(f"node_network_up: every host's series count equals its devices kept "
        f"({min(counts.values()):.0f} to {max(counts.values()):.0f})")


def check_traffic(fleet):
    series = {h: f'node_network_receive_bytes_total{{instance="{h.target}",device="lo"}}'
              for h in fleet.hosts}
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
                base[h] = next((tv for tv in fleet.central.samples(expr, 120) if tv[0] >= quiet), None)
                if base[h] is None:
                    del base[h]
        return len(base) == len(series)
    wait_until("a sample of every host's lo at the central server", 30 + 10 * fleet.interval,
               bases)
    time.sleep(max(0.0, max(t for t, _ in base.values()) + fleet.interval - time.time()))
    done = {}
    for h in fleet.hosts:
        send_on_lo(h, TRAFFIC_DATAGRAMS, TRAFFIC_PAYLOAD)
        done[h] = time.time()
    seen = {}

    def after_and_before():
        for h, expr in series.items():
            if h not in seen:
                after = [v for t, v in fleet.central.samples(expr, 120 + fleet.interval) if t > done[h]]
                if after:
                    seen[h] = after[0] - base[h][1]
        return len(seen) == len(series)
    try:
        wait_until("lo's bytes after the traffic at the central server",
                   30 + 10 * fleet.interval, after_and_before, step=1)
    except CheckFailed:
        h = next(h for h in fleet.hosts if h not in seen)
        log(f"{h.target} base {base[h]}, sent by {done[h]}, samples {fleet.central.samples(series[h], 600)}")
        raise
    off = {h.target: d for h, d in seen.items()
           if abs(d - TRAFFIC_BYTES) > TRAFFIC_TOLERANCE * TRAFFIC_BYTES}
    if off:
        raise CheckFailed(f"lo receive bytes: sent {TRAFFIC_BYTES}, central saw {off}")
    inexact = {h.target: d for h, d in seen.items() if d != TRAFFIC_BYTES}
    log(f"traffic: {TRAFFIC_BYTES} bytes on each host's lo; the central increase matches on "
        f"all {len(seen)} hosts, exactly on {len(seen) - len(inexact)}"
        + (f" (elsewhere: {inexact})" if inexact else ""))


def check_dashboard(fleet, conntrack):
    with open(DASHBOARD) as f:
        dashboard = json.load(f)
    rate_interval = f"{4 * fleet.interval}s"
    checked = empty_opt_in = 0
    not_in_fleet = {}
    for job, hosts in fleet.jobs.items():
        values = {"job": job}
        for var in dashboard["templating"]["list"]:
            if var["type"] != "query" or var["name"] == "netns_inode":
                continue  # the pods' namespaces: no agent scrapes the namespaces' path
            m = re.fullmatch(r"label_values\((.*),\s*(\w+)\)", var["definition"])
            match, label = substitute(m.group(1), values, rate_interval), m.group(2)
            got = fleet.central.api(f"label/{label}/values", **{"match[]": match})
            if not got:
                raise CheckFailed(f"dashboard variable {var['name']} for {job}: no values")
            if var["name"] == "job" and not set(fleet.jobs) <= set(got):
                raise CheckFailed(f"dashboard variable job offers {got}, not every job of "
                                  f"the fleet: {sorted(fleet.jobs)}")
            if var.get("includeAll") and var["name"] != "job":
                # A regex inside a PromQL string: its backslashes doubled, as Grafana does.
                # The job stays the one checked: every query must answer for each job.
                alternatives = "|".join(re.escape(v).replace("\\", "\\\\") for v in got)
                values[var["name"]] = "(" + alternatives + ")"
            else:
                values[var["name"]] = got[0] if var["name"] != "job" else job
        end = time.time()
        pods_row = False
        for panel in dashboard["panels"]:
            if panel["type"] == "row":
                pods_row = panel["title"].startswith("Pods")
            if pods_row and panel["type"] != "row":
                # Checked against a real Prometheus by the end-to-end test.
                not_in_fleet[panel["title"]] = "no agent scrapes the namespaces' path"
                continue
            for target in panel.get("targets", []):
                expr = substitute(target["expr"], values, rate_interval)
                result = fleet.central.api("query_range", query=expr, start=f"{end - 120:.3f}",
                                           end=f"{end:.3f}", step=f"{fleet.interval}s")["result"]
                opt_in = any(f in expr for f in OPT_IN_FAMILIES)
                if opt_in and job == "corvane":
                    # The plain hosts run the defaults alone: nothing to show.
                    if result:
                        raise CheckFailed(f"{panel['title']}: opt-in families from plain hosts")
                    empty_opt_in += 1
                    continue
                if "nf_conntrack" in expr and not conntrack:
                    continue
                reason = next((why for family, why in NOT_IN_FLEET if family in expr), None)
                if reason:
                    not_in_fleet[panel["title"]] = reason
                    continue
                if not result:
                    raise CheckFailed(f"dashboard panel '{panel['title']}' for {job}: "
                                      f"no data for {expr}")
                checked += 1
    log(f"dashboard: {checked} panel queries return data for the two jobs; the "
        f"{empty_opt_in} opt-in queries are empty for the plain job, as they should be"
        + ("" if conntrack else "; nf_conntrack is not loaded: its panels not checked")
        + "".join(f"; '{title}' not checked: {why}" for title, why in not_in_fleet.items()))


def has_conntrack(fleet):
    path = "/proc/sys/net/netfilter/nf_conntrack_count"
    return subprocess.run(in_namespace(fleet.hosts[0].ns, ["test", "-e", path])).returncode == 0


def substitute(expr, values, rate_interval):
    expr = expr.replace("$__rate_interval", rate_interval)
    for name in sorted(values, key=len, reverse=True):
        expr = expr.replace("$" + name, values[name])
    return expr
