#!/usr/bin/env bash
# How long a scrape keeps writers of the kernel's RTNL lock waiting: the
# latency of RTM_SETLINK requests (rtnl_probe) with no scrape running, while
# the netlink source is scraped back to back, and while the sysfs source is.
# The ethtool dump takes RTNL for each device; the sysfs reader takes it for
# each carrier, speed and duplex file; a link dump of this kernel takes none.
#
#   sudo bench/rtnl_hold.sh [BUILD_DIR]
#   environment: PAIRS (1000 veth pairs, half up), PHASE_SECONDS (10),
#                PIN (empty: unpinned; "0,1,2": both services on CPU 0, the
#                scraping client on CPU 1, the probe on CPU 2)
#
# Prints one markdown row per phase: the requests the probe made, the mean,
# percentiles and largest of their latencies, the scrapes made meanwhile and
# the probe's wait per scrape: what its mean latency grew by over the idle
# phase, times its requests, divided by the scrapes (the time a writer that
# kept asking would have waited behind each scrape).
# Needs root and iproute2. Everything it starts is stopped by its pid, and the
# namespace removed, on every way out.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
pairs=${PAIRS:-1000}
seconds=${PHASE_SECONDS:-10}
pin=${PIN:-}
corvane=$build/corvane
probe=$build/bench/rtnl_probe
client=$build/bench/scrape_probe

. "$here/namespace.sh"
bench_start rtnl-hold "$corvane" curl ip awk
for tool in "$probe" "$client"; do
  [ -x "$tool" ] || { echo "rtnl-hold: $tool is missing; build with -DCORVANE_BUILD_BENCH=ON" >&2; exit 1; }
done
probe_prefix=()
if [ -n "$pin" ]; then
  command -v taskset >/dev/null || { echo "rtnl-hold: PIN needs taskset" >&2; exit 1; }
  IFS=, read -r server_cpu client_cpu probe_cpu <<<"$pin"
  server_prefix=(taskset -c "$server_cpu") client_prefix=(taskset -c "$client_cpu")
  probe_prefix=(taskset -c "$probe_cpu")
fi

ip netns add "$ns"
{
  echo "link set lo up"
  for ((i = 0; i < pairs; i++)); do echo "link add vb${i}a type veth peer name vb${i}b"; done
  for ((i = 0; i < pairs; i += 2)); do echo "link set vb${i}a up"; echo "link set vb${i}b up"; done
} >"$tmp/links.batch"
ip -n "$ns" -batch "$tmp/links.batch"

bench_serve netlink 9122 "$corvane" --netclass.source=netlink --self-metrics
bench_serve sysfs 9123 "$corvane" --netclass.source=sysfs --self-metrics

# The collections a service has made so far, this question's own included.
collections() {
  in_ns curl -sf "http://127.0.0.1:$1/metrics" | awk '/^corvane_scrape_collections_total / { print $2 }'
}

# phase NAME [PORT]: the probe for PHASE_SECONDS, with PORT scraped back to
# back meanwhile (and for a second before, so that the first scrapes, which
# fill what the service keeps, are not measured).
phase() {
  local name=$1 port=${2:-} loader='' before=0
  if [ -n "$port" ]; then
    before=$(collections "$port")
    # ip (and taskset) exec the client: $! is its own pid.
    ip netns exec "$ns" "${client_prefix[@]}" "$client" get --port "$port" --count 1000000 \
      >/dev/null 2>&1 &
    loader=$!
    pids+=("$loader")
    sleep 1
  fi
  local out
  out=$(in_ns "${probe_prefix[@]}" "$probe" --device vb1a --seconds "$seconds")
  local scrapes=0
  if [ -n "$loader" ]; then
    kill -TERM "$loader" 2>/dev/null || true
    wait "$loader" 2>/dev/null || true
    scrapes=$(awk -v a="$before" -v b="$(collections "$port")" 'BEGIN { print b - a - 1 }')
  fi
  # shellcheck disable=SC2086  # key=value words
  set -- $out
  local -A v
  for kv in "$@"; do v[${kv%%=*}]=${kv#*=}; done
  [ -n "$port" ] || idle_mean=${v[mean_us]}
  local per
  per=$(awk -v m="${v[mean_us]}" -v i="$idle_mean" -v r="${v[requests]}" -v s="$scrapes" \
    'BEGIN { if (s > 0) printf "%.0f", (m - i) * r / s; else print "" }')
  echo "| $name | ${v[requests]} | ${v[mean_us]} | ${v[p50_us]} | ${v[p90_us]} | ${v[p99_us]} |" \
    "${v[p999_us]} | ${v[max_us]} | $scrapes | $per |"
}

echo "rtnl-hold: $((2 * pairs + 1)) devices, $seconds s per phase," \
  "$([ -n "$pin" ] && echo "pinned ($pin)" || echo unpinned)"
echo
echo "| scraping | RTM_SETLINK requests | mean µs | p50 µs | p90 µs | p99 µs | p99.9 µs | max µs | scrapes | probe's wait per scrape, µs |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
idle_mean=0
phase nothing
phase "netlink source" 9122
phase "sysfs source" 9123
