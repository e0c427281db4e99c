#!/usr/bin/env bash
# The softnet and qdisc collectors, each against its kernel floor, in one
# process each (softnet_floor, qdisc_floor: the collector's scrapes and the
# raw kernel reads in alternated blocks, see collector_floor.h). qdisc runs in
# a network namespace of its own for each size of SIZES veth pairs, the first
# end of each pair with an htb root, two classes and a pfifo leaf on each, the
# other end with the veth default (noqueue): four disciplines a pair.
#
#   sudo bench/collector_floor.sh [BUILD_DIR]
#   environment: SIZES (10,100,1000), ROUNDS (9), RUNS (softnet runs per
#                block, 2000; qdisc's shrink with the size), OUT (stdout)
#
# Prints a Markdown table: the CPU per scrape and per floor run (medians of
# the rounds) and the median of the rounds' ratios. Needs root and iproute2;
# the namespace is removed on every way out.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
sizes=${SIZES:-10,100,1000}
rounds=${ROUNDS:-9}
runs=${RUNS:-2000}
out=${OUT:-/dev/stdout}

. "$here/namespace.sh"
bench_start collector-floor "$build/bench/qdisc_floor" ip tc awk
[ -x "$build/bench/softnet_floor" ] || { echo "build softnet_floor first" >&2; exit 1; }

# key=value line -> the value of one key.
field() { tr ' ' '\n' <<<"$1" | awk -F= -v k="$2" '$1 == k { print $2 }'; }

row() {  # name, what, the program's line
  printf '| %s | %s | %s | %s | %s | %s |\n' "$1" "$2" "$(field "$3" scrape_cpu_us)" \
    "$(field "$3" floor_cpu_us)" "$(field "$3" cpu_ratio)" "$(field "$3" ratios)"
}

{
  echo "Measured $(date -u '+%Y-%m-%d %H:%M') UTC on $(hostname) ($(nproc) CPUs, kernel $(uname -r)," \
    "load average $(cut -d' ' -f1 /proc/loadavg)); $rounds rounds of alternated blocks each."
  echo
  echo "| collector | source | CPU µs per scrape | floor CPU µs | CPU / floor (median) | each round |"
  echo "|---|---|---:|---:|---:|---|"
  line=$("$build/bench/softnet_floor" --rounds "$rounds" --runs "$runs")
  row softnet "$(field "$line" bytes) bytes of softnet_stat, $(field "$line" samples) samples" "$line"
  IFS=, read -ra list <<<"$sizes"
  for pairs in "${list[@]}"; do
    ip netns add "$ns"
    {
      echo "link set lo up"
      for ((i = 0; i < pairs; i++)); do
        echo "link add q${i}a type veth peer name q${i}b"
        echo "link set q${i}a up"
        echo "link set q${i}b up"
      done
    } >"$tmp/links.batch"
    ip -n "$ns" -batch "$tmp/links.batch"
    {
      for ((i = 0; i < pairs; i++)); do
        echo "qdisc add dev q${i}a root handle 1: htb default 20"
        echo "class add dev q${i}a parent 1: classid 1:10 htb rate 10mbit"
        echo "class add dev q${i}a parent 1: classid 1:20 htb rate 10mbit"
        echo "qdisc add dev q${i}a parent 1:10 handle 10: pfifo"
        echo "qdisc add dev q${i}a parent 1:20 handle 20: pfifo"
      done
    } >"$tmp/tc.batch"
    ip netns exec "$ns" tc -batch "$tmp/tc.batch" 2>/dev/null
    # About as many kernel messages per block at every size.
    qruns=$(( (20000 / (4 * pairs + 1)) > 5 ? 20000 / (4 * pairs + 1) : 5 ))
    line=$(in_ns "$build/bench/qdisc_floor" --rounds "$rounds" --runs "$qruns")
    row qdisc "$(field "$line" qdiscs) disciplines on $(field "$line" links) links, $(field "$line" samples) samples" "$line"
    ip netns del "$ns"
  done
} >"$out"
