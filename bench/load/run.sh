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

if [[ ! -f $build/build.ninja ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
ninja -C "$build" -j2 linetally lomasim eventgen load_client >/dev/null
command -v curl >/dev/null || { echo "missing curl (apt-get install curl)" >&2; exit 1; }

work=$(mktemp -d /tmp/linetally-load-bench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

id=dev-0000beef
mkdir -p "$work/state/data"
"$build/tools/eventgen/eventgen" --size 200M --out "$work/state/data/events-$id.jsonl" >/dev/null
lines=$(wc -l <"$work/state/data/events-$id.jsonl")
cat >"$work/state/state.json" <<JSON
{"device_history":[{"id":"$id","ip":"192.168.1.50","type":"cw3","connected_at":"2026-06-24T08:00:00Z",
"disconnected_at":"2026-06-25T08:00:00Z","data_file":"events-$id.jsonl","event_count":$lines}]}
JSON

"$build/tools/lomasim/lomasim" --type cw3 --listen 127.0.0.1:0 --quiet >"$work/sim.out" 2>"$work/sim.log" &
pids+=($!)
sim=""
for _ in $(seq 1 100); do
  sim=$(sed -n 's/^listening cw3 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/sim.out" | head -1)
  [[ -n $sim ]] && break
  sleep 0.1
done
[[ -n $sim ]] || { echo "lomasim did not start" >&2; cat "$work/sim.log" >&2; exit 1; }

BROWSER=none "$build/cmd/linetally/linetally" -port 0 -state-dir "$work/state" 2>"$work/log" &
pid=$!
pids+=($pid)
port=""
for _ in $(seq 1 100); do
  port=$(sed -n 's/.*msg="HTTP server starting" addr=:\([0-9]*\).*/\1/p' "$work/log" | head -1)
  [[ -n $port ]] && break
  sleep 0.1
done
[[ -n $port ]] || { echo "linetally did not start:" >&2; cat "$work/log" >&2; exit 1; }
curl -s -o /dev/null -w '' -X POST -H 'Content-Type: application/json' \
  -d "{\"ip\":\"127.0.0.1\",\"device_type\":\"cw3\",\"port\":$sim}" "http://127.0.0.1:$port/api/device"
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
pids+=($!)

"$build/bench/load/load_client" --port "$port" --session "$id" --seconds "$seconds" \
  --streams 300 --rate 300 --downloads 20 --slow 200
wait "${pids[-1]}" 2>/dev/null || true

awk '{ if ($1 > t) t = $1; if ($2 > f) f = $2; if ($3 > r) r = $3 }
     END { printf "linetally at most: %d threads, %d descriptors, %.1f MB resident (sampled)\n", t, f, r / 1024 }' \
  "$work/samples"
echo "linetally peak resident memory: $(awk '/VmHWM/ { printf "%.1f MB", $2 / 1024 }' /proc/$pid/status)"
echo "linetally errors logged: $(grep -c 'level=ERROR' "$work/log" || true)," \
  "\"too many open files\": $(grep -c 'too many open files' "$work/log" || true)"
echo "load average during the run: $(cut -d' ' -f1-3 /proc/loadavg)"
