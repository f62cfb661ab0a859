#!/usr/bin/env bash
# The dashboard's downloads on a large session, on a RelWithDebInfo build
# without sanitizers:
#
#   bench/http/dashboard.sh [build-dir] [size] [device]   (defaults: build/release 1G cw3)
#
# A session file of the given size (tools/eventgen) is served as a closed
# session of a real linetally process and fetched with curl to /dev/null:
# the fixed CSV download, the "columns" CSV download and the session report,
# each twice (the second run counts). Prints for each the wall time and MB/s
# of the file read, linetally's CPU time for it, and its peak resident memory
# after each step.
# Everything runs on 127.0.0.1; the generated file is deleted at the end.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
size=${2:-1G}
device=${3:-cw3}
cd "$root"

if [[ ! -f $build/build.ninja ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
ninja -C "$build" -j2 linetally eventgen >/dev/null
command -v curl >/dev/null || { echo "missing curl" >&2; exit 1; }

work=$(mktemp -d /tmp/linetally-dashboard-bench-XXXXXX)
pid=""
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

id=dev-0000beef
mkdir -p "$work/state/data"
file=$work/state/data/events-$id.jsonl
"$build/tools/eventgen/eventgen" --size "$size" --device "$device" --out "$file" >/dev/null
bytes=$(stat -c %s "$file")
cat >"$work/state/state.json" <<JSON
{
  "device_history": [
    {
      "id": "$id",
      "ip": "192.168.1.50",
      "type": "$device",
      "connected_at": "2026-06-24T08:00:00Z",
      "disconnected_at": "2026-06-25T08:00:00Z",
      "data_file": "events-$id.jsonl",
      "event_count": 0
    }
  ]
}
JSON

BROWSER=true "$build/cmd/linetally/linetally" -port 0 -state-dir "$work/state" 2>"$work/log" &
pid=$!
port=""
for _ in $(seq 1 100); do
  port=$(sed -n 's/.*msg="HTTP server starting" addr=:\([0-9]*\).*/\1/p' "$work/log" | head -1)
  [[ -n $port ]] && break
  sleep 0.1
done
[[ -n $port ]] || { echo "linetally did not start:" >&2; cat "$work/log" >&2; exit 1; }

timed() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}
mbps() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.0f", b / s / 1e6 }'; }
peak() { sed -n 's/^VmHWM:[[:space:]]*//p' "/proc/$pid/status"; }
# CPU seconds (user + system) linetally has used so far: a figure that a
# busy machine disturbs less than the wall time.
cpu() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.3f", ($14 + $15) / hz }' "/proc/$pid/stat"; }

cat "$file" >/dev/null  # warm the page cache
base="http://127.0.0.1:$port/api/devices/$id"
echo "session file: $bytes bytes ($device)"
for route in export/csv export/columns report; do
  curl -sf "$base/$route" -o /dev/null
  c0=$(cpu)
  t=$(timed curl -sf "$base/$route" -o /dev/null)
  c1=$(cpu)
  c=$(awk -v a="$c0" -v b="$c1" 'BEGIN { printf "%.3f", b - a }')
  out=$(curl -sf "$base/$route" | wc -c)
  echo "$route: $t s, $(mbps "$bytes" "$t") MB/s of the file; linetally CPU $c s ($(mbps "$bytes" "$c") MB/s per CPU second); $out bytes out; peak RSS so far $(peak)"
done
