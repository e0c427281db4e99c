"""The fleet measured in its steady state (--measure): corvane's CPU per
scrape and RSS per host, the agents' scrape intervals and durations, the
samples per second arriving at the central server, the delay from a counter
change in a host to its visibility there, and the CPU of every part.

A figure that cannot be had (a process gone, a series the central server
has not received) is None. Single-threaded use only.
"""

import os
import time

from benchlib import mib, rss_kib
from fleet_checks import CheckFailed, wait_until
from fleet_hosts import send_on_lo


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


def measure(fleet, seconds):
    """The figures of one fleet over seconds, as a dict that the report and
    fleet.json take."""
    parts = {"corvane": [(h.cgroup, h.proc.pid) for h in fleet.hosts],
             "agents": [(a.cgroup, a.proc.pid) for a in fleet.agents],
             "central": [(fleet.central.cgroup, fleet.central.proc.pid)]}

    def cpu_now():
        return {k: [fleet.cpu.seconds(g, p) for g, p in v] for k, v in parts.items()}

    def machine():
        with open("/proc/stat") as f:
            fields = [int(x) for x in f.readline().split()[1:]]
        return sum(fields), fields[3] + fields[4]

    appended = "prometheus_tsdb_head_samples_appended_total"
    c0, m0, a0, t0 = cpu_now(), machine(), fleet.central.metric_total(appended), time.time()
    time.sleep(seconds)
    c1, m1, a1, t1 = cpu_now(), machine(), fleet.central.metric_total(appended), time.time()
    wall = t1 - t0
    scrapes = wall / fleet.interval
    per_scrape = [(b - a) / scrapes * 1000 for a, b in zip(c0["corvane"], c1["corvane"])]
    rss = [mib(rss_kib(h.proc.pid)) for h in fleet.hosts]
    # The agents' view, once the window has reached the central server.
    time.sleep(2 * fleet.interval + 6)
    at = t1
    win = f"{int(wall)}s"
    durations = [float(v) for r in fleet.central.query(
        f'scrape_duration_seconds{{job=~"corvane.*"}}[{win}]', at) for _, v in r["values"]]
    intervals = {}
    for q in ("0.5", "0.9", "0.99"):
        vals = fleet.central.scalar_by(
            f'max by (quantile) (prometheus_target_interval_length_seconds'
            f'{{job="prometheus-agent",interval="{fleet.interval}s",quantile="{q}"}})',
            "quantile", at)
        intervals[q] = vals.get(q)
    lag, pending, retried, failed = [], [], [], []
    for a in fleet.agents:
        retried.append(a.metric_total("prometheus_remote_storage_samples_retried_total"))
        failed.append(a.metric_total("prometheus_remote_storage_samples_failed_total"))
        highest = a.metric_total("prometheus_remote_storage_highest_timestamp_in_seconds")
        sent = a.metric_total("prometheus_remote_storage_queue_highest_sent_timestamp_seconds")
        lag.append(highest - sent)
        pending.append(a.metric_total("prometheus_remote_storage_samples_pending"))
    delays = end_to_end_delays(fleet)
    total, idle = m1[0] - m0[0], m1[1] - m0[1]
    return {
        "hosts": fleet.n,
        "devices": sum(len(h.devices()) for h in fleet.hosts),
        "build_s": fleet.build_seconds,
        "cpu_ms_per_scrape": per_scrape,
        "kept": [len(h.kept()) for h in fleet.hosts],
        "tls": [h.tls for h in fleet.hosts],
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
        "machine_busy": (1 - idle / total) if total else None,
        "agent_rss_mib": [mib(rss_kib(a.proc.pid)) for a in fleet.agents],
        "central_rss_mib": mib(rss_kib(fleet.central.proc.pid)),
    }


def end_to_end_delays(fleet, count=10):
    """From a counter change in a host to its value at the central server."""
    delays = []
    hosts = [h for h in fleet.hosts if h.proc.poll() is None]
    for k in range(count):
        h = hosts[(k * 7) % len(hosts)]
        expr = f'node_network_receive_bytes_total{{instance="{h.target}",device="lo"}}'
        before = fleet.central.query(expr)
        old = float(before[0]["value"][1]) if before else 0
        send_on_lo(h, 1, 100)
        changed = time.time()
        try:
            wait_until(f"the change on {h.target} at the central server",
                       30 + 10 * fleet.interval,
                       lambda: any(float(r["value"][1]) > old for r in fleet.central.query(expr)),
                       step=0.05)
            delays.append(time.time() - changed)
        except CheckFailed:
            # An overloaded fleet: the rest would wait as long; recorded as
            # not seen, which the report says.
            delays += [float("inf")] * (count - k)
            break
    return delays
