#!/usr/bin/env bash
# Load test of linetally on a RelWithDebInfo build, on 127.0.0.1 only.
#
#   bench/load/run.sh [build-dir] [seconds]      (defaults: build/release 60)
#
# While linetally polls a lomasim CW3 every 10 s, load_client keeps up for
# the given time: 300 live streams, about 300 /api/status and /api/events
# requests a second, 20 concurrent CSV downloads of a 200 MB closed session
# (tools/eventgen) and 200 slow or stalled clients (headers or bodies
# trickled a byte a second, downloads and streams that read nothing). It
# prints polls lost (goal 0), /api/status p99 (goal < 100 ms), download
# throughput, and linetally's peak resident memory (goal < 256 MB), threads
# and descriptors, sampled every second. Everything stops by itself; the
# generated files are deleted at the end.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
seconds=${2:-60}
cd "$root"

source bench/lib.sh
bench_build "$build" linetally lomasim eventgen load_client
command -v curl >/dev/null || { echo "missing curl (apt-get install curl)" >&2; exit 1; }

bench_workdir load-bench
id=dev-0000beef
mkdir -p "$work/state/data"
"$build/tools/eventgen/eventgen" --size 200M --out "$work/state/data/events-$id.jsonl" >/dev/null
bench_closed_session "$work/state" "$id" cw3 "$(wc -l <"$work/state/data/events-$id.jsonl")"
bench_start_lomasim "$build" cw3
bench_start_linetally "$build" "$work/state" "$work/log"
bench_connect "$port" "$sim_port" cw3
sleep 1

# Threads, descriptors and resident memory of linetally, once a second.
sample() {
  local end=$((SECONDS + seconds + 5))
  while ((SECONDS < end)) && [[ -d /proc/$pid ]]; do
    echo "$(awk '/^Threads/ { print $2 }' /proc/$pid/status) $(ls /proc/$pid/fd | wc -l)" \
      "$(awk '/^VmRSS/ { print $2 }' /proc/$pid/status)"
    sleep 1
  done >"$work/samples"
}
sample &
bench_pids+=($!)

"$build/bench/load/load_client" --port "$port" --session "$id" --seconds "$seconds" \
  --streams 300 --rate 300 --downloads 20 --slow 200
wait "${bench_pids[-1]}" 2>/dev/null || true

awk '{ if ($1 > t) t = $1; if ($2 > f) f = $2; if ($3 > r) r = $3 }
     END { printf "linetally at most: %d threads, %d descriptors, %.1f MB resident (sampled)\n", t, f, r / 1024 }' \
  "$work/samples"
echo "linetally peak resident memory: $(awk '/VmHWM/ { printf "%.1f MB", $2 / 1024 }' /proc/$pid/status)"
echo "linetally errors logged: $(grep -c 'level=ERROR' "$work/log" || true)," \
  "\"too many open files\": $(grep -c 'too many open files' "$work/log" || true)"
echo "load average during the run: $(cut -d' ' -f1-3 /proc/loadavg)"
