#!/usr/bin/env bash
# What the device filter saves on a container host: two corvane processes in one
# network namespace with PAIRS veth pairs (2000 veth devices) and ten other
# devices, one serving every device and one started with
# --devices.exclude='veth.*', scraped in turn.
#
#   sudo bench/filters.sh [BUILD_DIR]
#   environment: PAIRS (1000), ROUNDS (7), SCRAPES (10 per round and process),
#                OUT (bench/filters.md)
#
# Each round scrapes both processes SCRAPES times, each over one kept-alive
# connection (curl), the unfiltered one first in odd rounds and second in even
# ones. The wall time of a scrape is curl's time_total; the CPU per scrape is
# what the process's threads ran during its block (/proc/PID/task/*/schedstat,
# nanoseconds), divided by SCRAPES. The table shows the medians of the rounds,
# their ratio and the ratio of each round. Goal: filtered at most 5% of
# unfiltered.
# Needs root, curl and iproute2. Everything it starts is stopped by its pid, and
# the namespace removed, on every way out.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
pairs=${PAIRS:-1000}
rounds=${ROUNDS:-7}
scrapes=${SCRAPES:-10}
out=${OUT:-$here/filters.md}
corvane=$build/corvane
exclude='veth.*'

. "$here/namespace.sh"
bench_start filters "$corvane" curl ip awk
ms() { awk -v s="$1" 'BEGIN { printf "%.2f", s * 1000 }'; }

# The ten other devices: four bridges, two taps, four dummies (bridges where the
# kernel has no dummy driver); every third veth pair down, the rest up; an
# address and IPv4 neighbours on br0 and on every hundredth veth.
ip netns add "$ns"
soft=dummy
ip -n "$ns" link add probe0 type dummy 2>/dev/null && ip -n "$ns" link del probe0 || soft=bridge
{
  echo "link set lo up"
  for i in 0 1 2 3; do echo "link add br$i type bridge"; echo "link add soft$i type $soft"; done
  for i in 0 1; do echo "tuntap add dev tap$i mode tap"; done
  for i in 0 1 2 3; do echo "link set br$i up"; echo "link set soft$i up"; done
  for i in 0 1; do echo "link set tap$i up"; done
  for ((i = 0; i < pairs; i++)); do echo "link add veth${i}a type veth peer name veth${i}b"; done
  for ((i = 0; i < pairs; i++)); do
    ((i % 3 == 0)) || { echo "link set veth${i}a up"; echo "link set veth${i}b up"; }
  done
  echo "addr add 10.200.0.1/24 dev br0"
  echo "neigh add 10.200.0.2 lladdr 02:00:00:00:c8:02 dev br0 nud permanent"
  for ((i = 1; i < pairs; i += 100)); do
    net="10.$((i / 256)).$((i % 256))"
    echo "addr add $net.1/24 dev veth${i}a"
    echo "neigh add $net.2 lladdr 02:00:00:00:00:02 dev veth${i}a nud permanent"
    echo "neigh add $net.3 lladdr 02:00:00:00:00:03 dev veth${i}a nud stale"
  done
} >"$tmp/links.batch"
ip -n "$ns" -batch "$tmp/links.batch"
devices=$(in_ns ls /sys/class/net | grep -cv '^bonding_masters$')

bench_serve full 9122 "$corvane"
full_pid=$served_pid
bench_serve filtered 9123 "$corvane" --devices.exclude="$exclude"
filtered_pid=$served_pid

# Both serve what they should, or the comparison means nothing.
served() {
  in_ns curl -sf "http://127.0.0.1:$1/metrics" -o "$tmp/body.$1"
  grep -c '^node_network_up{' "$tmp/body.$1" || true
}
full_devices=$(served 9122)
filtered_devices=$(served 9123)
full_bytes=$(stat -c %s "$tmp/body.9122")
filtered_bytes=$(stat -c %s "$tmp/body.9123")
if grep -q 'device="veth' "$tmp/body.9123"; then
  echo "filters: the filtered process serves veth devices; does this build know --devices.exclude?" >&2
  exit 1
fi
[ "$full_devices" -eq "$devices" ] || {
  echo "filters: the unfiltered process serves $full_devices of $devices devices" >&2
  exit 1
}

bench_rounds 9122 "$full_pid" 9123 "$filtered_pid"

fw=$(median "${a_wall[@]}") ff=$(median "${b_wall[@]}")
cw=$(median "${a_cpu[@]}") cf=$(median "${b_cpu[@]}")
wall_ratio=$(ratio "$ff" "$fw" 3)
cpu_ratio=$(ratio "$cf" "$cw" 3)
verdict=$(awk -v a="$wall_ratio" -v b="$cpu_ratio" 'BEGIN { print (a <= 0.05 && b <= 0.05) ? "met" : "not met" }')
{
  echo "# Device filter: a filtered scrape against an unfiltered one"
  echo
  echo "Measured $(date -u '+%Y-%m-%d %H:%M UTC') on $(uname -n) ($(nproc) CPUs, kernel $(uname -r)," \
    "load average $(cut -d' ' -f1 /proc/loadavg)); $devices devices ($((2 * pairs)) veth, lo and" \
    "ten others); two corvane processes in one namespace, the second with" \
    "\`--devices.exclude='$exclude'\`; $rounds rounds of $scrapes scrapes per process over one" \
    "kept-alive connection, alternated; medians of the rounds. Reproduce:" \
    "\`sudo bench/filters.sh build\`."
  echo
  echo "| figure | unfiltered | filtered | filtered / unfiltered | per round |"
  echo "|---|---:|---:|---:|---|"
  echo "| devices served | $full_devices | $filtered_devices | | |"
  echo "| body bytes | $full_bytes | $filtered_bytes | $(ratio "$filtered_bytes" "$full_bytes" 3) | |"
  echo "| scrape wall time, ms | $(ms "$fw") | $(ms "$ff") | $wall_ratio | ${wall_ratios[*]} |"
  echo "| service CPU per scrape, ms | $(awk -v n="$cw" 'BEGIN { printf "%.2f", n / 1e6 }') |" \
    "$(awk -v n="$cf" 'BEGIN { printf "%.2f", n / 1e6 }') | $cpu_ratio | ${cpu_ratios[*]} |"
  echo
  echo "Goal: filtered at most 5% of unfiltered, in wall time and in CPU: $verdict."
} | tee "$out"
