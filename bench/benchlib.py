"""What the Python benchmarks share: logging, running commands, percentiles,
reading a process's memory, stopping processes, a free loopback port, the
samples of a text exposition, network namespaces and the clean-up of
everything a run starts, and plotting with gnuplot.

A figure that cannot be had (a percentile of nothing, the RSS of a process
that has gone) is None, never a stand-in number, and `shown` writes it as
"n/a" in a report.

Single-threaded use only: a Resources object is a plain list of what to
remove.
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# corvane's default port. Each benchmark serves it inside network namespaces
# of its own, so one number serves every run.
PORT = 9122

# Every line says which benchmark wrote it: "scale: ...", "fleet: ...".
PROGRAM = os.path.splitext(os.path.basename(sys.argv[0]))[0]


def log(msg):
    print(f"{PROGRAM}: {msg}", file=sys.stderr, flush=True)


def run(argv, **kw):
    """Runs argv to its end and returns its standard output; fails on a non-zero status."""
    return subprocess.run(argv, check=True, stdout=subprocess.PIPE, text=True, **kw).stdout


def percentile(values, pct):
    """The nearest-rank percentile (the value at index len * pct / 100 of the
    sorted values); None for no values."""
    s = sorted(values)
    if not s:
        return None
    return s[min(len(s) - 1, int(len(s) * pct / 100))]


def shown(value, spec=""):
    """value formatted with spec, or "n/a" when the figure is missing (None)."""
    return "n/a" if value is None else format(value, spec)


def rss_kib(pid, field="VmRSS"):
    """VmRSS (now) or VmHWM (the high-water mark) of a process, in KiB; None
    when the process has gone or has no such figure (a zombie has none)."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except (FileNotFoundError, ProcessLookupError):
        pass
    return None


def proc_cpu_ns(pid):
    """CPU time of every live thread of pid, in nanoseconds (schedstat), so
    that the small sizes' figures are not lost in clock ticks. corvane's
    threads live as long as the process."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total


def parse_kv(line):
    """The key=value pairs of the last line that a floor or scrape_probe
    prints; a value with commas is a list of numbers."""
    out = {}
    for part in line.strip().splitlines()[-1].split():
        key, _, value = part.partition("=")
        out[key] = [int(v) for v in value.split(",")] if "," in value else int(value)
    return out


def as_list(value):
    """A parse_kv value as a list, also when it held one number."""
    return value if isinstance(value, list) else [value]


def free_port():
    """A TCP port of 127.0.0.1 that nothing listens on now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


_SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
_LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')


def exposition_samples(text):
    """(family, {label: value}, value) for every sample line of a text
    exposition; label values are left escaped."""
    for line in text.splitlines():
        m = _SAMPLE.match(line)
        if m:
            yield m.group(1), dict(_LABEL.findall(m.group(2) or "")), float(m.group(3))


def mib(kib):
    return None if kib is None else kib / 1024


def stop_process(proc, timeout=10):
    """SIGTERM, then SIGKILL if proc has not ended within timeout seconds."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def in_namespace(ns, argv):
    """argv run inside network namespace ns. ip execs the command, so a
    process started this way has the command's own pid."""
    return ["ip", "netns", "exec", ns, *argv]


def ip_batch(ns, lines):
    """Runs ip commands (one per line, without the leading "ip") inside ns in
    one `ip -batch`: thousands of devices in a second."""
    with tempfile.NamedTemporaryFile("w", suffix=".batch", delete=False) as f:
        f.write("\n".join(lines) + "\n")
        batch = f.name
    try:
        run(["ip", "-n", ns, "-batch", batch])
    finally:
        os.unlink(batch)


class Resources:
    """Everything a run starts, removed by pid or name on the way out."""

    def __init__(self):
        self.processes = []  # Popen
        self.namespaces = []
        self.links = []  # root-namespace ends, in case a namespace outlives its link
        self.cgroups = []

    def add_namespace(self, name):
        run(["ip", "netns", "add", name])
        self.namespaces.append(name)

    def cleanup(self, timeout=10):
        # All asked at once, then waited for within one deadline: a hundred
        # hosts stop together, and a process that ignores SIGTERM costs the
        # run timeout seconds once, not once for each such process.
        for proc in self.processes:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
        deadline = time.monotonic() + timeout
        for proc in reversed(self.processes):
            stop_process(proc, max(0.0, deadline - time.monotonic()))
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


def gnuplot(rows, script):
    """Plots rows (sequences of numbers, one line of data each) with the
    gnuplot script that script(path of the data file) returns. False when
    gnuplot is not installed."""
    program = shutil.which("gnuplot")
    if program is None:
        log("gnuplot not installed: no plot")
        return False
    with tempfile.NamedTemporaryFile("w", suffix=".dat", delete=False) as f:
        for row in rows:
            f.write(" ".join(str(x) for x in row) + "\n")
        data = f.name
    try:
        subprocess.run([program], input=script(data), text=True, check=True,
                       stdout=subprocess.DEVNULL)
    finally:
        os.unlink(data)
    return True
