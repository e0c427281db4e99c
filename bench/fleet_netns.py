"""The fleet seen from its root namespace: one more corvane there, with the
namespaces' path on (--netns) and listening on a loopback port of the root
namespace, serves every host's network namespace on /metrics/netns.

Its check: it found every host of this fleet (the include pattern keeps them
and nothing else on the machine), each under its namespace's name and inode
with every device the host has; and over one window the bytes received on
each host's lo, as it serves them by the netns label, are what the host's
own corvane counts over the same window. With --measure, its CPU per scrape
of the whole fleet and its RSS.

Single-threaded use only.
"""

import base64
import os
import ssl
import subprocess
import time
import urllib.request

import yaml

from benchlib import exposition_samples, free_port, log, mib, rss_kib
from fleet_checks import TRAFFIC_BYTES, TRAFFIC_DATAGRAMS, TRAFFIC_PAYLOAD, TRAFFIC_TOLERANCE, CheckFailed
from fleet_hosts import send_on_lo

PATH = "/metrics/netns"
LO_BYTES = "node_network_receive_bytes_total"


class NetnsView:
    """The corvane of the root namespace, and the clients of the hosts' own."""

    def __init__(self, fleet, ca, password_file):
        self.fleet = fleet
        self.port = free_port()
        self.proc = None
        self.cgroup = None
        self.tls = ssl.create_default_context(cafile=ca)
        with open(password_file) as f:
            self.auth = "Basic " + base64.b64encode(f"prometheus:{f.read()}".encode()).decode()

    def start(self, res, binary, workdir, cpu):
        config = os.path.join(workdir, "netns-view.yaml")
        with open(config, "w") as f:
            # This fleet's hosts and nothing else of the machine's.
            yaml.safe_dump({"log": {"log_path": "-"},
                            "netns": {"include": f"cvfleet-{self.fleet.tag}-[0-9]+",
                                      "unnamed": False}}, f)
        argv = [binary, "--config", config, "--netns", f"--web.listen-address=127.0.0.1:{self.port}"]
        err = open(os.path.join(workdir, "netns-view.log"), "ab")
        self.proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=err)
        err.close()
        res.processes.append(self.proc)
        self.cgroup = cpu.group("netns-view")
        cpu.join(self.cgroup, self.proc.pid)

    def scrape(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}{PATH}", timeout=30) as r:
            return r.read().decode()

    def own(self, host):
        """The host's own corvane's /metrics."""
        scheme = "https" if host.tls else "http"
        request = urllib.request.Request(f"{scheme}://{host.target}/metrics")
        if host.tls:
            request.add_header("Authorization", self.auth)
        with urllib.request.urlopen(request, timeout=30,
                                    context=self.tls if host.tls else None) as r:
            return r.read().decode()


def lo_bytes(text, netns=None):
    """lo's receive bytes in a host's exposition, or in the view's under the
    netns label; None when not served."""
    for family, labels, value in exposition_samples(text):
        if family == LO_BYTES and labels.get("device") == "lo" and labels.get("netns") == netns:
            return value
    return None


def view_lo_bytes(view, hosts):
    text = view.scrape()
    return {h: lo_bytes(text, h.ns) for h in hosts}


def check_netns(fleet):
    view = fleet.netns_view
    counts, devices, inodes = {}, {}, {}
    deadline = time.monotonic() + 30
    while True:
        try:
            text = view.scrape()
            break
        except OSError as e:
            if view.proc.poll() is not None or time.monotonic() > deadline:
                raise CheckFailed(f"the root namespace's corvane does not serve {PATH}: {e}")
            time.sleep(0.2)
    for family, labels, value in exposition_samples(text):
        if family.startswith("corvane_netns_"):
            counts[(family, labels.get("reason") or labels.get("collector", ""))] = value
        elif family == "node_network_up":
            devices.setdefault(labels["netns"], set()).add(labels["device"])
            inodes.setdefault(labels["netns"], set()).add(labels["netns_inode"])
    hosts = fleet.hosts
    read = counts.get(("corvane_netns_read", ""))
    bad = {k: v for k, v in counts.items()
           if v and (k[0] == "corvane_netns_collector_failures" or k == ("corvane_netns_omitted", "unreadable"))}
    if read != len(hosts) or bad:
        raise CheckFailed(f"{PATH}: {read} namespaces read of {len(hosts)} hosts; failing or unreadable: {bad}")
    wrong = {}
    for h in hosts:
        inode = str(os.stat(f"/run/netns/{h.ns}").st_ino)
        if devices.get(h.ns) != set(h.devices()) or inodes.get(h.ns) != {inode}:
            wrong[h.ns] = (sorted(devices.get(h.ns, ())), sorted(inodes.get(h.ns, ())), inode)
    if wrong or set(devices) != {h.ns for h in hosts}:
        raise CheckFailed(f"{PATH}: hosts not served with their devices and inode (served, inode): "
                          f"{wrong}; namespaces served: {sorted(devices)}")
    log(f"netns: the root namespace's corvane reads all {len(hosts)} hosts, each under its "
        f"name and inode with its {min(len(h.devices()) for h in hosts)} to "
        f"{max(len(h.devices()) for h in hosts)} devices")
    check_netns_traffic(fleet, view)


def check_netns_traffic(fleet, view):
    """One window for every host, read by both before the traffic and after
    it: the host's own corvane outside the view's readings, so that its window
    holds the view's."""
    hosts = fleet.hosts
    own_before = {h: lo_bytes(view.own(h)) for h in hosts}
    view_before = view_lo_bytes(view, hosts)
    for h in hosts:
        send_on_lo(h, TRAFFIC_DATAGRAMS, TRAFFIC_PAYLOAD)
    view_after = view_lo_bytes(view, hosts)
    own_after = {h: lo_bytes(view.own(h)) for h in hosts}
    missing = [h.ns for h in hosts
               if None in (own_before[h], view_before[h], view_after[h], own_after[h])]
    if missing:
        raise CheckFailed(f"{LO_BYTES} of lo not served for {missing}")
    seen = {h: (view_after[h] - view_before[h], own_after[h] - own_before[h]) for h in hosts}
    off = {h.ns: d for h, d in seen.items()
           if abs(d[0] - d[1]) > TRAFFIC_TOLERANCE * TRAFFIC_BYTES or abs(d[0] - TRAFFIC_BYTES) >
           TRAFFIC_TOLERANCE * TRAFFIC_BYTES}
    if off:
        raise CheckFailed(f"lo receive bytes over one window, sent {TRAFFIC_BYTES} (root "
                          f"namespace's view, host's own): {off}")
    exact = sum(1 for v, o in seen.values() if v == o)
    log(f"netns: {TRAFFIC_BYTES} bytes on each host's lo; the root namespace's view and each "
        f"host's own corvane agree on all {len(hosts)} hosts, to the byte on {exact}")


def measure_netns(fleet, scrapes=5):
    """The view's CPU per scrape of the whole fleet and its RSS, for the report."""
    view, cpu = fleet.netns_view, fleet.cpu
    view.scrape()
    before = cpu.seconds(view.cgroup, view.proc.pid)
    for _ in range(scrapes):
        text = view.scrape()
    after = cpu.seconds(view.cgroup, view.proc.pid)
    read = next(v for f, _, v in exposition_samples(text) if f == "corvane_netns_read")
    return {"netns_view": {"namespaces": int(read), "bytes": len(text),
                           "samples": sum(1 for _ in exposition_samples(text)),
                           "cpu_ms_per_scrape": (after - before) / scrapes * 1000,
                           "rss_mib": mib(rss_kib(view.proc.pid)),
                           "hwm_mib": mib(rss_kib(view.proc.pid, "VmHWM"))}}
