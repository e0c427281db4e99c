#!/usr/bin/env bash
# The ethtool collector at PAIRS veth pairs (1000: 2000 devices and lo), in a
# network namespace of its own:
#  1. its CPU per scrape against its kernel floor (ethtool_floor: the same
#     ioctls and the standard statistics dump with raw system calls, in
#     alternated blocks);
#  2. how long link changes wait for the kernel's RTNL lock (rtnl_probe:
#     RTM_SETLINK of one more veth's MTU, back to back, for SECONDS) with no
#     scrape, while the service scrapes back to back with its default
#     collectors, and while it scrapes with the ethtool collector too.
#
#   sudo bench/ethtool_rtnl.sh [BUILD_DIR]
#   environment: PAIRS (1000), SECONDS_EACH (10), ROUNDS (9), RUNS (floor runs
#                per block, 10), OUT (stdout)
#
# Prints Markdown: the floor table and the latency table. Needs root,
# iproute2 and curl; the namespace and every process are removed on every way
# out.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
pairs=${PAIRS:-1000}
seconds=${SECONDS_EACH:-10}
rounds=${ROUNDS:-9}
runs=${RUNS:-10}
out=${OUT:-/dev/stdout}

. "$here/namespace.sh"
bench_start ethtool-rtnl "$build/corvane" ip curl awk
for tool in ethtool_floor rtnl_probe scrape_probe; do
  [ -x "$build/bench/$tool" ] || { echo "build $tool first" >&2; exit 1; }
done

field() { tr ' ' '\n' <<<"$1" | awk -F= -v k="$2" '$1 == k { print $2 }'; }

ip netns add "$ns"
{
  echo "link set lo up"
  for ((i = 0; i < pairs; i++)); do
    echo "link add e${i}a type veth peer name e${i}b"
    echo "link set e${i}a up"
    echo "link set e${i}b up"
  done
  echo "link add probe0 type veth peer name probe1"
} >"$tmp/links.batch"
ip -n "$ns" -batch "$tmp/links.batch"
devices=$(in_ns ls /sys/class/net | wc -l)

floor=$(in_ns "$build/bench/ethtool_floor" --rounds "$rounds" --runs "$runs")

# Scrapes back to back from a client in the namespace while the probe runs.
latency() {  # label: one table row
  local line scraper=""
  if [ "$#" -gt 1 ]; then
    in_ns "$build/bench/scrape_probe" get --port "$2" --count 1000000 >/dev/null 2>&1 &
    scraper=$!
    sleep 1
  fi
  line=$(in_ns "$build/bench/rtnl_probe" --device probe0 --seconds "$seconds" --gap-us 0)
  [ -z "$scraper" ] || { kill "$scraper" 2>/dev/null; wait "$scraper" 2>/dev/null || true; }
  printf '| %s | %s | %s | %s | %s |\n' "$1" "$(field "$line" requests)" \
    "$(field "$line" p50_us)" "$(field "$line" p99_us)" "$(field "$line" max_us)"
}

{
  echo "Measured $(date -u '+%Y-%m-%d %H:%M') UTC on $(hostname) ($(nproc) CPUs, kernel $(uname -r)," \
    "load average $(cut -d' ' -f1 /proc/loadavg)); $devices devices."
  echo
  echo "| collector | what | CPU µs per scrape | floor CPU µs | CPU / floor (median) | each round |"
  echo "|---|---|---:|---:|---:|---|"
  printf '| ethtool | %s links, %s standard statistics messages, %s samples | %s | %s | %s | %s |\n' \
    "$(field "$floor" links)" "$(field "$floor" std_messages)" "$(field "$floor" samples)" \
    "$(field "$floor" scrape_cpu_us)" "$(field "$floor" floor_cpu_us)" \
    "$(field "$floor" cpu_ratio)" "$(field "$floor" ratios)"
  echo
  echo "| RTM_SETLINK while | changes in ${seconds} s | median µs | p99 µs | max µs |"
  echo "|---|---:|---:|---:|---:|"
  latency "nothing scrapes"
  bench_serve plain 9301 "$build/corvane"
  latency "the default collectors scrape back to back" 9301
  kill -TERM "$served_pid"; wait "$served_pid" 2>/dev/null || true
  bench_serve ethtool 9302 "$build/corvane" --collectors=+ethtool
  latency "the default collectors and ethtool scrape back to back" 9302
} >"$out"
