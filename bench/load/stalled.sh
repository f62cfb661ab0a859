#!/usr/bin/env bash
# Memory of stalled downloads: linetally serves a 200 MB closed session to
# COUNT clients that request the CSV download and then read nothing. Prints
# linetally's resident memory before and while they hang (after 10 s, when
# every socket buffer is full), the difference per download, and threads and
# descriptors. On 127.0.0.1 only; stops by itself.
#
#   bench/load/stalled.sh [build-dir] [count]      (defaults: build/release 200)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
count=${2:-200}
cd "$root"

if [[ ! -f $build/build.ninja ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
ninja -C "$build" -j2 linetally eventgen load_client >/dev/null

work=$(mktemp -d /tmp/linetally-stalled-bench-XXXXXX)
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
cat >"$work/state/state.json" <<JSON
{"device_history":[{"id":"$id","ip":"192.168.1.50","type":"cw3","connected_at":"2026-06-24T08:00:00Z",
"disconnected_at":"2026-06-25T08:00:00Z","data_file":"events-$id.jsonl","event_count":1}]}
JSON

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
# One whole download first, so that what every download needs once is there.
curl -s -o /dev/null "http://127.0.0.1:$port/api/devices/$id/export/csv"
rss() { awk '/^VmRSS/ { print $2 }' /proc/$pid/status; }
before=$(rss)

"$build/bench/load/load_client" --port "$port" --session "$id" --seconds 15 --streams 0 --rate 0 \
  --downloads 0 --slow 0 --stalled-downloads "$count" >/dev/null &
pids+=($!)
sleep 10
during=$(rss)
threads=$(awk '/^Threads/ { print $2 }' /proc/$pid/status)
fds=$(ls /proc/$pid/fd | wc -l)
wait "${pids[-1]}" || true
echo "stalled downloads: $count"
echo "linetally resident memory: $((before / 1024)) MB before, $((during / 1024)) MB while they hang," \
  "$(( (during - before) / count )) KiB per stalled download"
echo "linetally while they hang: $threads threads, $fds descriptors"
