#!/usr/bin/env python3
"""Scrape cost against the kernel floor, from a handful to thousands of devices.

For every size N it builds a network namespace of its own with N veth pairs
(half of them up, every fifth up pair with an address and three IPv4
neighbours), starts corvane inside it, warms up, and then alternates blocks of
scrapes (identity and gzip) with blocks of kernel floor runs, so that both see
the same machine. It reports per N the scrape latency, the floor time and
their ratio, CPU time per scrape against the floor's, body size, sample count
and RSS, writes a markdown table and a plot, and times corvane's start-up.

With --pin the service and the floor share one CPU and the client runs on
the other: the view of pure efficiency, since the floor is single-threaded.
CPU per scrape is what every thread of the service ran over a block
(schedstat, nanoseconds).

--floors names the kernel floors run in every block (kernel_floor
--netclass; sysfs,kept,files by default): "sysfs" reads every file of every
device (the design's floor), "kept" the link and ethtool dumps and one read
of the link announcements (what a scrape of the netlink source reads in a
quiet namespace), "files" the dumps and the three files no dump carries per
device. The first is the main table's; the others get a table of their own.

Needs root (namespaces). Every namespace and process it starts is removed by
its name or id on the way out, Ctrl-C included.

  sudo bench/scale.py --sizes 5,50,500,1000 --out bench/results.md
  sudo bench/scale.py --pin --sizes 10,1000 --out bench/results-pinned.md
  sudo bench/scale.py --sizes 10,1000 --floors sysfs
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ left in the source tree
from benchlib import (PORT, ROOT, Resources, as_list, gnuplot, in_namespace, ip_batch, log, mib,
                      parse_kv, percentile, proc_cpu_ns, rss_kib, run, shown, stop_process)






# Namespaces and processes --------------------------------------------------


def make_namespace(res, name, pairs):
    res.add_namespace(name)
    lines = ["link set lo up"]
    for i in range(pairs):
        lines.append(f"link add vb{i}a type veth peer name vb{i}b")
    for i in range(0, pairs, 2):  # half of the pairs up, both ends
        lines.append(f"link set vb{i}a up")
        lines.append(f"link set vb{i}b up")
    neighbours = 0
    for i in range(0, pairs, 10):  # every fifth up pair: an address and neighbours
        net = f"10.{(i >> 8) & 255}.{i & 255}"
        lines.append(f"addr add {net}.1/24 dev vb{i}a")
        lines.append(f"neigh add {net}.2 lladdr 02:00:00:00:00:02 dev vb{i}a nud permanent")
        lines.append(f"neigh add {net}.3 lladdr 02:00:00:00:00:03 dev vb{i}a nud stale")
        lines.append(f"neigh add {net}.4 lladdr 02:00:00:00:00:04 dev vb{i}a nud reachable")
        neighbours += 3
    ip_batch(name, lines)
    return neighbours


def takes_config(binary, ns):
    """Whether corvane knows --config. Asked inside the benchmark's namespace
    and with a time limit: a build without option parsing starts serving."""
    try:
        r = subprocess.run(
            in_namespace(ns, [binary, "--help"]),
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
            timeout=3,
        )
        return "config" in r.stdout
    except subprocess.TimeoutExpired as e:
        out = e.stdout or ""
        return "config" in (out.decode(errors="replace") if isinstance(out, bytes) else out)


def corvane_argv(args, workdir):
    """corvane with a configuration file of its own when it takes one."""
    argv = [args.binary]
    if args.takes_config:
        config = os.path.join(workdir, "corvane.yaml")
        with open(config, "w") as f:
            f.write(f"port: {PORT}\nlog:\n  log_path: {workdir}/log/corvane.log\n")
        argv.append(f"--config={config}")
    return argv


def pinned(args, role):
    """The taskset prefix of a role's command under --pin: the service and the
    floor share one CPU, the client runs on another."""
    if not args.pin:
        return []
    # A full path: scrape_probe's start-up mode execs without a PATH search.
    return [shutil.which("taskset"), "-c", str(args.pin_cpus[0] if role == "server" else args.pin_cpus[1])]


# Measuring ----------------------------------------------------------------


def probe(args, ns, *extra):
    out = run(in_namespace(ns, [*pinned(args, "client"), args.probe, "get", "--port", str(PORT), *extra]))
    return parse_kv(out)


def floor(args, ns, repeat, warmup=0, netclass="sysfs"):
    argv = [*pinned(args, "server"), args.floor, "--repeat", str(repeat), "--warmup", str(warmup), "--netclass", netclass]
    return parse_kv(run(in_namespace(ns, argv)))


def wait_ready(args, ns, proc, workdir):
    def stderr_tail():
        with open(os.path.join(workdir, "stderr"), errors="replace") as f:
            return "".join(f.readlines()[-10:])

    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"corvane ended with status {proc.returncode}; its standard error:\n{stderr_tail()}")
        r = subprocess.run(
            in_namespace(ns, [args.probe, "get", "--port", str(PORT), "--path", "/healthz", "--count", "1"]),
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        if r.returncode == 0:
            return
        time.sleep(0.05)
    raise RuntimeError(f"corvane did not answer /healthz within 30 s; its standard error:\n{stderr_tail()}")


def measure_size(args, res, pairs, index):
    ns = f"corvane-bench-{os.getpid()}-{index}"
    workdir = tempfile.mkdtemp(prefix="corvane-bench-")
    result = {"pairs": pairs}
    try:
        t0 = time.monotonic()
        result["neighbours"] = make_namespace(res, ns, pairs)
        log(f"N={pairs}: namespace {ns} ready in {time.monotonic() - t0:.1f} s")
        if args.takes_config is None:
            args.takes_config = takes_config(args.binary, ns)
        with open(os.path.join(workdir, "stdout"), "w") as out, open(os.path.join(workdir, "stderr"), "w") as err:
            # ip and taskset exec corvane: the process is corvane itself.
            proc = subprocess.Popen(
                in_namespace(ns, [*pinned(args, "server"), *corvane_argv(args, workdir)]), stdout=out, stderr=err
            )
        res.processes.append(proc)
        try:
            wait_ready(args, ns, proc, workdir)
            probe(args, ns, "--count", str(args.warmup))
            warm = floor(args, ns, args.warmup, netclass=args.floors[0])
            for other in args.floors[1:]:
                floor(args, ns, args.warmup, netclass=other)
            # Large sizes get fewer scrapes per block, so that one size stays
            # within its time budget (three kinds of run per block).
            per_run = max(warm["median_ns"], 1) / 1e9
            count = int(max(3, min(args.scrapes, args.budget / (3 * args.blocks * per_run))))
            result["per_block"] = count
            identity, gzip, floors, floor_cpu, scrape_cpu = [], [], [], [], []
            extra = {name: {"wall": [], "cpu": []} for name in args.floors[1:]}
            scrapes = 0
            last = {}
            for _ in range(args.blocks):
                before = proc_cpu_ns(proc.pid)
                last = probe(args, ns, "--count", str(count))
                identity += as_list(last["wall_ns"])
                gz = probe(args, ns, "--count", str(count), "--gzip")
                gzip += as_list(gz["wall_ns"])
                scrape_cpu.append((proc_cpu_ns(proc.pid) - before) / (2 * count))
                scrapes += 2 * count
                f = floor(args, ns, count, netclass=args.floors[0])
                floors += as_list(f["wall_ns"])
                floor_cpu.append(f["cpu_ns_per_run"])
                for name in args.floors[1:]:
                    g = floor(args, ns, count, netclass=name)
                    extra[name]["wall"].append(statistics.median(as_list(g["wall_ns"])))
                    extra[name]["cpu"].append(g["cpu_ns_per_run"])
                    extra[name].setdefault("scrape_wall", []).append(statistics.median(as_list(last["wall_ns"])))
            soak = args.soak if index == len(args.sizes) - 1 else 0
            if soak:
                log(f"N={pairs}: {soak} more scrapes before the RSS reading")
                probe(args, ns, "--count", str(soak))
            result.update(
                devices=f["devices"],
                attribute_files=f["attribute_files"],
                floor_failures=f["failures"],
                id_median=statistics.median(identity),
                id_p90=percentile(identity, 90),
                gz_median=statistics.median(gzip),
                gz_p90=percentile(gzip, 90),
                floor_median=statistics.median(floors),
                cpu_per_scrape=statistics.median(scrape_cpu),
                floor_cpu=statistics.median(floor_cpu),
                # The machine's speed drifts between blocks: each block's
                # scrapes are set against the floor runs right after them.
                cpu_ratio=statistics.median(a / b for a, b in zip(scrape_cpu, floor_cpu)),
                body_id=last["body_bytes"],
                body_gz=gz["body_bytes"],
                samples=last["samples"],
                rss_kib=rss_kib(proc.pid),
                hwm_kib=rss_kib(proc.pid, "VmHWM"),
                scrapes_for_rss=args.warmup + scrapes + soak,
                other_floors={
                    name: dict(
                        floor_median=statistics.median(v["wall"]),
                        floor_cpu=statistics.median(v["cpu"]),
                        # Each block's scrapes against the runs right after them.
                        wall_ratio=statistics.median(a / b for a, b in zip(v["scrape_wall"], v["wall"])),
                        cpu_ratio=statistics.median(a / b for a, b in zip(scrape_cpu, v["cpu"])),
                    )
                    for name, v in extra.items()
                },
            )
        finally:
            stop_process(proc)
        if index == 0:
            log(f"N={pairs}: start-up, median of {args.startup_runs}")
            argv = [*pinned(args, "client"), args.probe, "startup", "--port", str(PORT), "--runs", str(args.startup_runs)]
            out = run(in_namespace(ns, [*argv, "--", *pinned(args, "server"), *corvane_argv(args, workdir)]))
            result["startup"] = parse_kv(out)
    finally:
        # The namespace stays until the end: the kernel tears a namespace's
        # devices down in the background, which would load the next size.
        shutil.rmtree(workdir, ignore_errors=True)
    return result


# Reporting ----------------------------------------------------------------


def ms(ns):
    return f"{ns / 1e6:.2f}"


def ratio(a, b):
    return f"{a / b:.2f}" if b else "n/a"


def write_markdown(args, results, path):
    startup = next((r["startup"] for r in results if "startup" in r), None)
    lines = [
        "# Scrape cost against the kernel floor",
        "",
        f"Measured {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())} on {os.uname().nodename} "
        f"({os.cpu_count()} CPUs, kernel {os.uname().release}, load average {os.getloadavg()[0]:.1f}); "
        f"per size {args.blocks} blocks, each of k identity scrapes, k gzip scrapes and k floor runs "
        f"(k in the table)"
        + (
            f"; pinned: the service and the floor on CPU {args.pin_cpus[0]}, the client on CPU {args.pin_cpus[1]}."
            if args.pin
            else "; unpinned."
        ),
        "",
        "Reproduce: `make bench` (or `sudo bench/scale.py"
        + (" --pin" if args.pin else "")
        + "` after building with `-DCORVANE_BUILD_BENCH=ON`).",
        "",
        "| veth pairs | devices | k | scrape ms (median / p90) | gzip ms (median / p90) | floor ms | "
        "scrape / floor | gzip / floor | CPU ms per scrape | floor CPU ms | CPU / floor | "
        "µs per device (scrape / floor) | body bytes (identity / gzip) | samples | "
        "RSS MiB (after scrapes; high-water mark) |",
        "|---:|---:|---:|---|---|---:|---:|---:|---:|---:|---:|---|---|---:|---|",
    ]
    for r in results:
        lines.append(
            f"| {r['pairs']} | {r['devices']} | {r['per_block']} | {ms(r['id_median'])} / {ms(r['id_p90'])} | "
            f"{ms(r['gz_median'])} / {ms(r['gz_p90'])} | {ms(r['floor_median'])} | "
            f"{ratio(r['id_median'], r['floor_median'])} | {ratio(r['gz_median'], r['floor_median'])} | "
            f"{ms(r['cpu_per_scrape'])} | {ms(r['floor_cpu'])} | {r['cpu_ratio']:.2f} | "
            f"{r['id_median'] / 1e3 / r['devices']:.1f} / {r['floor_median'] / 1e3 / r['devices']:.1f} | "
            f"{r['body_id']} / {r['body_gz']} | {r['samples']} | "
            f"{shown(mib(r['rss_kib']), '.1f')} ({r['scrapes_for_rss']}); {shown(mib(r['hwm_kib']), '.1f')} |"
        )
    if args.floors[1:]:
        lines += [
            "",
            f"Against the other kernel floors (`kernel_floor --netclass NAME`), run in the same blocks; "
            f"the main table's floor is `{args.floors[0]}`. Ratios are the medians of the blocks' ratios:",
            "",
            "| devices | floor | floor ms | scrape / floor | floor CPU ms | CPU / floor CPU | our share of the CPU |",
            "|---:|---|---:|---:|---:|---:|---:|",
        ]
        for r in results:
            for name, f in r["other_floors"].items():
                # Our share: what the scrape spends beyond the kernel's reads,
                # where the floor reads no more than the scrape does.
                share = f"{1 - 1 / f['cpu_ratio']:.2f}" if f["cpu_ratio"] >= 1 else "n/a"
                lines.append(
                    f"| {r['devices']} | {name} | {ms(f['floor_median'])} | {f['wall_ratio']:.3f} | "
                    f"{ms(f['floor_cpu'])} | {f['cpu_ratio']:.3f} | {share} |"
                )
    if startup:
        lines += [
            "",
            f"Start-up, exec to the first `/healthz` answer: median {ms(startup['median_ns'])} ms of "
            f"{startup['runs']} (runs: {', '.join(ms(t) for t in as_list(startup['startup_ns']))} ms); "
            f"idle RSS {startup['idle_rss_kib'] / 1024:.1f} MiB.",
        ]
    failures = [r for r in results if r["floor_failures"]]
    if failures:
        lines += [
            "",
            "The kernel floor found sources missing (conntrack not loaded, no IPv6) at "
            + ", ".join(str(r["pairs"]) for r in failures)
            + " pairs; corvane skips them as well.",
        ]
    if args.plot_path and os.path.exists(args.plot_path):
        lines += ["", f"![scrape and floor time against device count]({os.path.basename(args.plot_path)})"]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def write_plot(results, path):
    rows = [(r["devices"], r["id_median"] / 1e6, r["gz_median"] / 1e6, r["floor_median"] / 1e6) for r in results]
    return gnuplot(rows, lambda data: f"""
set terminal pngcairo size 800,500 font ",10"
set output "{path}"
set title "Scrape time and kernel floor against device count"
set xlabel "devices"
set ylabel "median time (ms)"
set logscale xy
set grid
set key top left
plot "{data}" using 1:2 with linespoints title "scrape (identity)", \\
     "{data}" using 1:3 with linespoints title "scrape (gzip)", \\
     "{data}" using 1:4 with linespoints title "kernel floor"
""")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--binary", default=os.path.join(ROOT, "build/corvane"))
    p.add_argument("--floor", default=os.path.join(ROOT, "build/bench/kernel_floor"))
    p.add_argument("--probe", default=os.path.join(ROOT, "build/bench/scrape_probe"))
    p.add_argument("--sizes", default="5,10,50,100,500,1000", help="veth pair counts, comma-separated")
    p.add_argument(
        "--floors",
        default="sysfs,kept,files",
        help="kernel floors run in every block, comma-separated: sysfs, kept, files (the first is the main one)",
    )
    p.add_argument(
        "--pin",
        nargs="?",
        const="0,1",
        default=None,
        metavar="SERVER,CLIENT",
        help="the service and the floor on CPU SERVER, the client on CPU CLIENT (default 0,1)",
    )
    p.add_argument("--blocks", type=int, default=7, help="alternating blocks per size")
    p.add_argument("--scrapes", type=int, default=10, help="scrapes (and floor runs) per block")
    p.add_argument("--warmup", type=int, default=5, help="scrapes and floor runs before measuring")
    p.add_argument("--budget", type=float, default=40, help="seconds of measuring per size, roughly")
    p.add_argument("--soak", type=int, default=0, help="extra scrapes at the largest size before the RSS reading")
    p.add_argument("--startup-runs", type=int, default=5)
    p.add_argument("--out", default=os.path.join(ROOT, "bench/results.md"))
    p.add_argument("--plot", dest="plot_path", default=None, help="PNG path (default: beside --out)")
    args = p.parse_args()
    args.sizes = [int(s) for s in args.sizes.split(",")]
    args.floors = args.floors.split(",")
    if any(f not in ("sysfs", "files", "kept") for f in args.floors):
        sys.exit("scale: --floors takes sysfs, files and kept")
    args.pin_cpus = [int(c) for c in args.pin.split(",")] if args.pin else None
    if args.pin and (len(args.pin_cpus) != 2 or shutil.which("taskset") is None):
        sys.exit("scale: --pin takes two CPUs, SERVER,CLIENT, and needs taskset (util-linux)")
    if args.plot_path is None:
        args.plot_path = os.path.splitext(args.out)[0] + ".png"
    for path in (args.out, args.plot_path):
        os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    if os.geteuid() != 0:
        sys.exit("scale: needs root to create network namespaces")
    for tool in (args.binary, args.floor, args.probe):
        if not os.access(tool, os.X_OK):
            sys.exit(f"scale: {tool} is missing; build with -DCORVANE_BUILD_BENCH=ON")
    if min(args.sizes) < 1 or args.blocks < 1 or args.scrapes < 1 or args.warmup < 1:
        sys.exit("scale: sizes, blocks, scrapes and warmup must be positive")
    args.takes_config = None  # learnt inside the first namespace

    # SIGTERM and SIGHUP end the run like Ctrl-C, through the cleanup below.
    def interrupt(signo, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, interrupt)
    signal.signal(signal.SIGHUP, interrupt)
    results = []
    res = Resources()
    try:
        for index, pairs in enumerate(args.sizes):
            r = measure_size(args, res, pairs, index)
            log(
                f"N={pairs}: {r['devices']} devices, scrape {ms(r['id_median'])} ms, gzip {ms(r['gz_median'])} ms, "
                f"floor {ms(r['floor_median'])} ms, {r['samples']} samples, RSS {shown(r['rss_kib'])} KiB"
            )
            results.append(r)
    except KeyboardInterrupt:
        log("interrupted; cleaning up")
        res.cleanup()
        sys.exit(130)
    except (RuntimeError, subprocess.CalledProcessError) as e:
        log(f"failed: {e}")
        res.cleanup()
        sys.exit(1)
    finally:
        res.cleanup()
    write_plot(results, args.plot_path)
    write_markdown(args, results, args.out)
    with open(args.out) as f:
        print(f.read())


if __name__ == "__main__":
    main()
