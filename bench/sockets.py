#!/usr/bin/env python3
"""What the sockets collector costs per scrape at 1,000 to 100,000 TCP sockets,
against its kernel floor (the four inet_diag dumps alone, build/bench/sockets_floor
--source dumps) and against the way without sock_diag (/proc/net/tcp and
/proc/net/tcp6 parsed for the same counts, --source proc).

    sudo bench/sockets.py [--sizes 1000,10000,100000] [--blocks 7] [--out bench/sockets.md]

For each size, a network namespace of its own holds established pairs over
loopback (build/bench/socket_load: listeners on 127.0.0.1 to 127.0.0.4, four
ports each) and a tenth of the sockets in TIME_WAIT; corvane runs there with
--collectors=sockets alone, so that its CPU per scrape is the collector's plus
a few dozen samples' serving. Blocks alternate: k scrapes over one kept-alive
connection (build/bench/scrape_probe), the service's CPU from the schedstat of
its threads; k runs of the dumps; k runs of the /proc parse (fewer at 100,000,
where one takes seconds). Each ratio is the median of the blocks' ratios. A
TIME_WAIT socket lives 60 s, so a size's blocks must end within that of the
sockets being made; the script says so when they do not. The service's RSS
high-water mark is read after the last block. Writes --out and prints it.
Needs root, corvane and the bench programs built (-DCORVANE_BUILD_BENCH=ON).
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ left in the source tree
from benchlib import (PORT, ROOT, Resources, in_namespace, log, mib, parse_kv, proc_cpu_ns, rss_kib,
                      run, shown, stop_process)

TIME_WAIT_LIFE = 60.0






def floor(args, ns, source, repeat):
    out = run(in_namespace(ns, [args.floor, "--source", source, "--repeat", str(repeat), "--warmup", "0"]))
    return parse_kv(out)


def probe(args, ns, count, path="/metrics"):
    out = run(in_namespace(ns, [args.probe, "get", "--port", str(PORT), "--path", path, "--count", str(count)]))
    return parse_kv(out)


def start_corvane(args, res, ns, workdir):
    config = os.path.join(workdir, "corvane.yaml")
    with open(config, "w") as f:
        f.write(f"port: {PORT}\nlog:\n  log_path: {workdir}/corvane.log\n")
    err = open(os.path.join(workdir, "stderr"), "w")
    proc = subprocess.Popen(
        in_namespace(ns, [args.binary, f"--config={config}", "--collectors=sockets"]),
        stdout=subprocess.DEVNULL,
        stderr=err,
    )
    res.processes.append(proc)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"corvane ended with status {proc.returncode}")
        r = subprocess.run(
            in_namespace(ns, [args.probe, "get", "--port", str(PORT), "--path", "/healthz", "--count", "1"]),
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        if r.returncode == 0:
            return proc
        time.sleep(0.05)
    raise RuntimeError("corvane did not answer /healthz within 30 s")


def measure_size(args, res, sockets, index):
    ns = f"corvane-sockets-{os.getpid()}-{index}"
    workdir = tempfile.mkdtemp(prefix="corvane-sockets-")
    time_wait = sockets // 10
    pairs = (sockets - time_wait) // 2
    result = {"sockets": sockets}
    try:
        res.add_namespace(ns)
        run(["ip", "-n", ns, "link", "set", "lo", "up"])
        t0 = time.monotonic()
        load = subprocess.Popen(
            in_namespace(ns, [args.load, "--pairs", str(pairs), "--time-wait", str(time_wait)]),
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
        res.processes.append(load)
        line = load.stdout.readline()
        if not line.startswith("ready"):
            raise RuntimeError(f"socket_load did not get ready: {line!r}")
        made = time.monotonic()
        log(f"N={sockets}: {pairs} pairs and {time_wait} TIME_WAIT made in {made - t0:.1f} s")
        proc = start_corvane(args, res, ns, workdir)
        try:
            probe(args, ns, 2)
            warm = floor(args, ns, "dumps", 2)
            proc_warm = floor(args, ns, "proc", 1)
            # Fit the blocks into what is left of the TIME_WAIT sockets' life.
            per_dump = max(warm["median_ns"], 1) / 1e9
            per_proc = max(proc_warm["median_ns"], 1) / 1e9
            left = TIME_WAIT_LIFE - 5 - (time.monotonic() - made)
            k = int(max(2, min(args.scrapes, left / args.blocks / (2.2 * per_dump + per_proc / 2))))
            kp = max(1, k // 2) if per_proc > 0.2 else k
            result.update(per_block=k, proc_per_block=kp)
            scrape_cpu, dump_cpu, proc_cpu, proc_sys = [], [], [], []
            scrape_wall, dump_wall, proc_wall = [], [], []
            seen = []
            for _ in range(args.blocks):
                before = proc_cpu_ns(proc.pid)
                p = probe(args, ns, k)
                scrape_cpu.append((proc_cpu_ns(proc.pid) - before) / k)
                scrape_wall.append(p["median_ns"])
                d = floor(args, ns, "dumps", k)
                dump_cpu.append(d["cpu_ns_per_run"])
                dump_wall.append(d["median_ns"])
                f = floor(args, ns, "proc", kp)
                proc_cpu.append(f["cpu_ns_per_run"])
                proc_sys.append(f["system_ns_per_run"])
                proc_wall.append(f["median_ns"])
                seen.append(d)
            elapsed = time.monotonic() - made
            result.update(
                tcp_first=seen[0]["tcp"],
                tcp_last=seen[-1]["tcp"],
                time_wait_first=seen[0]["time_wait"],
                time_wait_last=seen[-1]["time_wait"],
                established=seen[0]["established"],
                datagrams=seen[0]["datagrams"],
                samples=p["samples"],
                scrape_cpu=statistics.median(scrape_cpu),
                dump_cpu=statistics.median(dump_cpu),
                proc_cpu=statistics.median(proc_cpu),
                proc_sys=statistics.median(proc_sys),
                dumps_to_proc=statistics.median(a / b for a, b in zip(dump_cpu, proc_cpu)),
                scrape_wall=statistics.median(scrape_wall),
                dump_wall=statistics.median(dump_wall),
                proc_wall=statistics.median(proc_wall),
                to_dumps=statistics.median(a / b for a, b in zip(scrape_cpu, dump_cpu)),
                to_proc=statistics.median(a / b for a, b in zip(scrape_cpu, proc_cpu)),
                to_dumps_all=[a / b for a, b in zip(scrape_cpu, dump_cpu)],
                hwm_kib=rss_kib(proc.pid, "VmHWM"),
                rss_kib=rss_kib(proc.pid),
                elapsed=elapsed,
            )
            if elapsed > TIME_WAIT_LIFE:
                log(f"N={sockets}: the blocks took {elapsed:.0f} s: TIME_WAIT sockets expired meanwhile")
        finally:
            stop_process(proc)
            load.stdin.close()
            load.wait(timeout=60)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
        # The sockets of a namespace share the kernel's hash tables with every
        # other namespace's: the next size must not walk past these.
        subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)
        if ns in res.namespaces:
            res.namespaces.remove(ns)
    log(
        f"N={sockets}: scrape {result['scrape_cpu'] / 1e6:.2f} ms CPU, dumps {result['dump_cpu'] / 1e6:.2f} ms, "
        f"proc {result['proc_cpu'] / 1e6:.2f} ms; HWM {shown(mib(result['hwm_kib']), '.1f')} MiB"
    )
    return result


def write_markdown(args, results, path):
    lines = [
        "# Sockets collector: CPU per scrape against its floors",
        "",
        f"Measured {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())} on {os.uname().nodename} "
        f"({os.cpu_count()} CPUs, kernel {os.uname().release}, load average {os.getloadavg()[0]:.1f}); "
        f"{args.blocks} blocks per size, each of k scrapes (corvane with `--collectors=sockets` only), "
        "k runs of the four inet_diag dumps alone and k (at most) runs of the /proc/net/tcp{,6} parse; "
        "ratios are medians of the blocks' ratios. Reproduce: `sudo bench/sockets.py`.",
        "",
        "| TCP sockets (first / last block) | TIME_WAIT (first / last) | k | datagrams per dump run | "
        "scrape CPU ms | dumps CPU ms | /proc parse CPU ms (in the kernel) | scrape / dumps | scrape / proc | "
        "dumps / proc | "
        "scrape / dumps per block | scrape ms (wall) | dumps ms (wall) | /proc ms (wall) | "
        "RSS high-water mark MiB |",
        "|---|---|---:|---:|---:|---:|---|---:|---:|---:|---|---:|---:|---:|---:|",
    ]
    for r in results:
        lines.append(
            f"| {r['tcp_first']} / {r['tcp_last']} | {r['time_wait_first']} / {r['time_wait_last']} | "
            f"{r['per_block']} | {r['datagrams']} | {r['scrape_cpu'] / 1e6:.2f} | {r['dump_cpu'] / 1e6:.2f} | "
            f"{r['proc_cpu'] / 1e6:.2f} ({r['proc_sys'] / 1e6:.2f}) | {r['to_dumps']:.2f} | {r['to_proc']:.3f} | "
            f"{r['dumps_to_proc']:.3f} | "
            f"{', '.join(f'{x:.2f}' for x in r['to_dumps_all'])} | {r['scrape_wall'] / 1e6:.2f} | "
            f"{r['dump_wall'] / 1e6:.2f} | {r['proc_wall'] / 1e6:.2f} | {shown(mib(r['hwm_kib']), '.1f')} |"
        )
    largest = results[-1]
    lines += [
        "",
        f"Goals at {largest['sockets']:,} sockets: scrape / dumps at most 1.3: "
        f"{largest['to_dumps']:.2f} ({'met' if largest['to_dumps'] <= 1.3 else 'not met'}); "
        f"scrape / proc at most 0.25: {largest['to_proc']:.3f} "
        f"({'met' if largest['to_proc'] <= 0.25 else 'not met'}); RSS high-water mark at most 24 MiB: "
        f"{shown(mib(largest['hwm_kib']), '.1f')} "
        f"({'met' if largest['hwm_kib'] is not None and largest['hwm_kib'] <= 24 * 1024 else 'not met'}).",
    ]
    text = "\n".join(lines) + "\n"
    with open(path, "w") as f:
        f.write(text)
    print(text)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--sizes", default="1000,10000,100000", help="TCP sockets per size, comma-separated")
    p.add_argument("--blocks", type=int, default=7)
    p.add_argument("--scrapes", type=int, default=20, help="at most this many runs of each kind per block")
    p.add_argument("--binary", default=os.path.join(ROOT, "build/corvane"))
    p.add_argument("--floor", default=os.path.join(ROOT, "build/bench/sockets_floor"))
    p.add_argument("--load", default=os.path.join(ROOT, "build/bench/socket_load"))
    p.add_argument("--probe", default=os.path.join(ROOT, "build/bench/scrape_probe"))
    p.add_argument("--out", default=os.path.join(ROOT, "bench/sockets.md"))
    args = p.parse_args()
    if os.geteuid() != 0:
        sys.exit("sockets: needs root for network namespaces")
    for path in (args.binary, args.floor, args.load, args.probe):
        if not os.access(path, os.X_OK):
            sys.exit(f"sockets: {path} is missing; build with -DCORVANE_BUILD_BENCH=ON")
    sizes = [int(s) for s in args.sizes.split(",")]
    res = Resources()
    try:
        results = [measure_size(args, res, n, i) for i, n in enumerate(sizes)]
    finally:
        res.cleanup()
    write_markdown(args, results, args.out)


if __name__ == "__main__":
    main()
