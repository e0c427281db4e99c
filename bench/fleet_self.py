"""The fleet's check of the service's own process metrics: for every host with
the self metrics on, what the central server stored of its process_* series
against what /proc says of that corvane now.

Single-threaded use only.
"""

import os

from fleet_checks import CheckFailed, wait_until
from benchlib import log

# RSS moves with every scrape; open descriptors with each connection.
RSS_TOLERANCE = 0.3
FDS_TOLERANCE = 8


def proc_facts(pid):
    """start time (s since the epoch), RSS (bytes), open and maximum descriptors of pid."""
    with open("/proc/stat") as f:
        boot = next(int(line.split()[1]) for line in f if line.startswith("btime "))
    with open(f"/proc/{pid}/stat") as f:
        # The command may hold spaces: the fields after it are counted from its ")".
        fields = f.read().rsplit(")", 1)[1].split()
    start = boot + int(fields[19]) / os.sysconf("SC_CLK_TCK")
    with open(f"/proc/{pid}/status") as f:
        rss = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmRSS:"))
    with open(f"/proc/{pid}/limits") as f:
        soft = next(int(line.split()[3]) for line in f if line.startswith("Max open files"))
    return start, rss, len(os.listdir(f"/proc/{pid}/fd")), soft


def check_process_metrics(fleet):
    hosts = [h for h in fleet.hosts if h.tls]
    if not hosts:
        return

    def stored():
        values = {}
        for name in ("process_start_time_seconds", "process_resident_memory_bytes",
                     "process_open_fds", "process_max_fds", "process_cpu_seconds_total"):
            got = fleet.central.scalar_by(f'{name}{{job="corvane-tls"}}', "instance")
            if set(got) != {h.target for h in hosts}:
                return None
            values[name] = got
        return values
    values = wait_until("the process metrics of every TLS host at the central server",
                        30 + 10 * fleet.interval, stored)
    for h in hosts:
        start, rss, fds, soft = proc_facts(h.proc.pid)
        got = {name: by_host[h.target] for name, by_host in values.items()}
        problems = []
        if abs(got["process_start_time_seconds"] - start) > 1:
            problems.append(f"start {got['process_start_time_seconds']} against {start:.2f}")
        if abs(got["process_resident_memory_bytes"] - rss) > RSS_TOLERANCE * rss:
            problems.append(f"RSS {got['process_resident_memory_bytes']:.0f} against {rss}")
        if abs(got["process_open_fds"] - fds) > FDS_TOLERANCE:
            problems.append(f"open descriptors {got['process_open_fds']:.0f} against {fds}")
        if got["process_max_fds"] != soft:
            problems.append(f"descriptor limit {got['process_max_fds']:.0f} against {soft}")
        if not got["process_cpu_seconds_total"] > 0:
            problems.append(f"CPU {got['process_cpu_seconds_total']}")
        if problems:
            raise CheckFailed(f"process metrics of {h.target}: " + "; ".join(problems))
    log(f"process metrics: start time, RSS, descriptors and CPU of the {len(hosts)} TLS "
        "hosts agree with /proc")
