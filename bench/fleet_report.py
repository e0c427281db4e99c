"""The report of a measured fleet (--measure): a markdown table per fleet
size, the figures as JSON beside it, and a plot of where the machine's CPU
goes. A missing figure (None) shows as n/a.
"""

import json
import os
import statistics
import time

from benchlib import gnuplot, percentile, shown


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


def median_max_text(values):
    """Median and max of the figures there are; how many are missing, if any."""
    known = [v for v in values if v is not None]
    if not known:
        return "n/a"
    text = f"{statistics.median(known):.1f} / {max(known):.1f}"
    if len(known) < len(values):
        text += f" ({len(values) - len(known)} n/a)"
    return text


def write_report(args, results):
    lines = [
        "# The fleet: sharded agents, a central server, corvane on every host",
        "",
        f"`sudo bench/fleet.py --sizes {args.sizes} --measure --interval {args.interval} "
        f"--window {args.window}" + (f" --beyond {args.beyond}" if args.beyond else "")
        + f"` on {os.cpu_count()} CPUs, {time.strftime('%Y-%m-%d')}.",
        "Every host is a network namespace of its own with 5 to 200 devices; a quarter serve "
        "TLS with basic auth, exclude their veths, have the self metrics on and add the "
        "softnet, qdisc, sockets, ethtool and link collectors to the default set. Two agents "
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
            f"| {hosts_text(r)} | {r['devices']} | {statistics.median(c):.2f} / {shown(percentile(c, 90), '.2f')} / "
            f"{max(c):.2f} | {statistics.median(x * 1000 / k for x, k in zip(c, r['kept'])):.0f} | "
            f"{median_max_text(rss)} | "
            f"{duration_text(d)} | {shown(i['0.5'], '.3f')} / {shown(i['0.99'], '.3f')} | "
            f"{r['samples_per_s']:.0f} | {delay_text(e)} |")
    lines += [
        "",
        "corvane's CPU per scrape by kind of host: the plain hosts run the default "
        "collectors over every device; the TLS hosts serve TLS with basic auth, leave out "
        "their veths, and run the self metrics and the five added collectors:",
        "",
        "| hosts | plain hosts | devices kept (median) | CPU per scrape, ms (median / p90) | "
        "TLS hosts | devices kept (median) | CPU per scrape, ms (median / p90) |",
        "|---|---:|---:|---|---:|---:|---|",
    ]
    for r in results:
        row = [hosts_text(r)]
        for tls in (False, True):
            cpu = [c for c, t in zip(r["cpu_ms_per_scrape"], r["tls"]) if t == tls]
            kept = [k for k, t in zip(r["kept"], r["tls"]) if t == tls]
            if not cpu:  # fewer than four hosts have no TLS host
                row += ["0", "-", "-"]
                continue
            row += [str(len(cpu)), f"{statistics.median(kept):.0f}",
                    f"{statistics.median(cpu):.2f} / {shown(percentile(cpu, 90), '.2f')}"]
        lines.append("| " + " | ".join(row) + " |")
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
        s, busy = r["cpu_share"], r["machine_busy"]
        lines.append(
            f"| {hosts_text(r)} | {s['corvane']:.3f} | {s['agents']:.3f} | {s['central']:.3f} | "
            f"{'n/a' if busy is None else f'{100 * busy:.0f}%'} | "
            f"{' + '.join(shown(x, '.0f') for x in r['agent_rss_mib'])} | "
            f"{shown(r['central_rss_mib'], '.0f')} | "
            f"{max(r['remote_write_lag_s']):.1f} | {max(r['samples_pending']):.0f} | "
            f"{sum(r['samples_retried']):.0f} / {sum(r['samples_failed']):.0f} | "
            f"{r['build_s']:.0f} |")
    views = [r for r in results if "netns_view" in r]
    if views:
        lines += [
            "",
            "The fleet from its root namespace: one corvane there with `--netns` reads every "
            "host's namespace at each scrape of `/metrics/netns` (five scrapes after the window):",
            "",
            "| hosts | namespaces read | samples | body bytes | CPU per scrape, ms | RSS, MiB "
            "(now / high-water mark) |",
            "|---|---|---|---|---|---|",
        ]
        for r in views:
            v = r["netns_view"]
            lines.append(
                f"| {hosts_text(r)} | {v['namespaces']} | {v['samples']} | {v['bytes']} | "
                f"{v['cpu_ms_per_scrape']:.1f} | {shown(v['rss_mib'], '.1f')} / "
                f"{shown(v['hwm_mib'], '.1f')} |")
    if args.plot and os.path.exists(args.plot):
        lines += ["", f"![CPU against fleet size]({os.path.basename(args.plot)})"]
    with open(args.out, "w") as f:
        f.write("\n".join(lines) + "\n")
    with open(os.path.splitext(args.out)[0] + ".json", "w") as f:
        json.dump(results, f, indent=1)


def write_plot(results, path):
    # gnuplot leaves out a point whose value is NaN.
    rows = [(r["hosts"], r["cpu_share"]["corvane"], r["cpu_share"]["agents"], r["cpu_share"]["central"],
             "NaN" if r["machine_busy"] is None else os.cpu_count() * r["machine_busy"])
            for r in results]
    gnuplot(rows, lambda data: f"""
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
""")
