#!/usr/bin/env bash
# A change's cost, before against after: two corvane binaries in one network
# namespace with PAIRS veth pairs (2 * PAIRS + 1 devices), scraped in turn.
#
#   sudo bench/compare.sh BEFORE_BINARY AFTER_BINARY
#   environment: PAIRS (10), ROUNDS (9), SCRAPES (40 per round and binary),
#                PIN (empty: unpinned; "0,1": both services on CPU 0, the
#                client on CPU 1), BEFORE_ARGS and AFTER_ARGS (options added
#                to each service's command line, split at blanks: the same
#                binary can be compared with itself, e.g.
#                BEFORE_ARGS=--netclass.source=sysfs AFTER_ARGS=--netclass.source=netlink),
#                ENCODING (empty: uncompressed answers; gzip or zstd: asked for
#                with Accept-Encoding), SERIES (empty: both must serve the same
#                series; "any": they may differ, to price collectors that
#                AFTER_ARGS adds, e.g. AFTER_ARGS=--collectors=+softnet)
#
# Each round scrapes both services SCRAPES times, each over one kept-alive
# connection (curl), the before binary first in odd rounds and second in even
# ones. The wall time of a scrape is curl's time_total (median of the block);
# the CPU per scrape is what the service's threads ran during its block
# (/proc/PID/task/*/schedstat, nanoseconds) divided by SCRAPES. Prints the
# medians of the rounds and the median of the rounds' after/before ratios,
# which holds when the machine's speed drifts from round to round. Both
# services must serve the same series, or there is nothing to compare, unless
# SERIES=any says that the difference is what is priced.
# Needs root, curl and iproute2 (and taskset with PIN). Everything it starts is
# stopped by its pid, and the namespace removed, on every way out.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 2 ] || { sed -n '2,16p' "$0" >&2; exit 2; }
before_bin=$(realpath "$1")
after_bin=$(realpath "$2")
pairs=${PAIRS:-10}
rounds=${ROUNDS:-9}
scrapes=${SCRAPES:-40}
pin=${PIN:-}
encoding=${ENCODING:-}

. "$here/namespace.sh"
bench_start compare "$after_bin" curl ip awk
[ -x "$before_bin" ] || { echo "compare: $before_bin is not executable" >&2; exit 1; }
if [ -n "$pin" ]; then
  command -v taskset >/dev/null || { echo "compare: PIN needs taskset" >&2; exit 1; }
  server_prefix=(taskset -c "${pin%,*}") client_prefix=(taskset -c "${pin#*,}")
fi

# Half of the pairs up, an address and IPv4 neighbours on every tenth.
ip netns add "$ns"
{
  echo "link set lo up"
  for ((i = 0; i < pairs; i++)); do echo "link add vb${i}a type veth peer name vb${i}b"; done
  for ((i = 0; i < pairs; i += 2)); do echo "link set vb${i}a up"; echo "link set vb${i}b up"; done
  for ((i = 0; i < pairs; i += 10)); do
    net="10.$((i / 256)).$((i % 256))"
    echo "addr add $net.1/24 dev vb${i}a"
    echo "neigh add $net.2 lladdr 02:00:00:00:00:02 dev vb${i}a nud permanent"
    echo "neigh add $net.3 lladdr 02:00:00:00:00:03 dev vb${i}a nud stale"
  done
} >"$tmp/links.batch"
ip -n "$ns" -batch "$tmp/links.batch"

[ -z "$encoding" ] || curl_args=(-H "Accept-Encoding: $encoding")
read -ra before_args <<<"${BEFORE_ARGS:-}"
read -ra after_args <<<"${AFTER_ARGS:-}"
bench_serve before 9122 "$before_bin" ${before_args[@]+"${before_args[@]}"}
before_pid=$served_pid
bench_serve after 9123 "$after_bin" ${after_args[@]+"${after_args[@]}"}
after_pid=$served_pid

series() { in_ns curl -sf "http://127.0.0.1:$1/metrics" | grep -v '^#' | sed 's/ [^ ]*$//' | sort; }
samples=$(series 9122 | wc -l)
if [ "${SERIES:-}" = any ]; then
  samples="$samples before, $(series 9123 | wc -l) after"
elif ! cmp -s <(series 9122) <(series 9123); then
  echo "compare: the two binaries serve different series:" >&2
  diff <(series 9122) <(series 9123) | head -20 >&2
  exit 1
fi

bench_rounds 9122 "$before_pid" 9123 "$after_pid"

us() { awk -v s="$1" -v f="$2" 'BEGIN { printf "%.0f", s * f }'; }
echo "compare: $((2 * pairs + 1)) devices, $samples series, $rounds rounds of $scrapes scrapes," \
  "$([ -n "$pin" ] && echo "pinned (services on CPU ${pin%,*}, client on ${pin#*,})" || echo unpinned)" \
  "$([ -n "$encoding" ] && echo "$encoding answers" || echo "uncompressed answers")"
echo "  wall µs per scrape: before $(us "$(median "${a_wall[@]}")" 1e6)," \
  "after $(us "$(median "${b_wall[@]}")" 1e6), after/before $(median "${wall_ratios[@]}")" \
  "(rounds: ${wall_ratios[*]})"
echo "  CPU µs per scrape: before $(us "$(median "${a_cpu[@]}")" 1e-3)," \
  "after $(us "$(median "${b_cpu[@]}")" 1e-3), after/before $(median "${cpu_ratios[@]}")" \
  "(rounds: ${cpu_ratios[*]})"
