#!/usr/bin/env bash
# HTTP benchmarks of linetally, on a RelWithDebInfo build without sanitizers.
#
#   bench/http/run.sh [build-dir] [size]      (defaults: build/release 1G)
#
# 1. Downloads: a session file of the given size (tools/eventgen) is served as
#    a closed session of a real linetally process (a state.json whose history
#    names it) and downloaded as CSV and JSON with curl to /dev/null, side by
#    side with `wc -l`, `mlr --ijsonl --ocsv cat` and `jq -c .` over the same
#    file. Prints MB/s for each and linetally's peak resident memory.
# 2. Live stream latency: Append to client with 20 streams open
#    (stream_latency_bench, in-process).
# Everything runs on 127.0.0.1; the generated file is deleted at the end.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
size=${2:-1G}
cd "$root"

if [[ ! -f $build/build.ninja ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
ninja -C "$build" -j2 linetally eventgen stream_latency_bench >/dev/null

for tool in curl jq mlr; do
  command -v "$tool" >/dev/null || { echo "missing $tool (apt-get install curl jq miller)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/linetally-http-bench-XXXXXX)
pid=""
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

id=dev-0000beef
mkdir -p "$work/state/data"
file=$work/state/data/events-$id.jsonl
"$build/tools/eventgen/eventgen" --size "$size" --out "$file" >/dev/null
bytes=$(stat -c %s "$file")
lines=$(wc -l <"$file")
cat >"$work/state/state.json" <<JSON
{
  "device_history": [
    {
      "id": "$id",
      "ip": "192.168.1.50",
      "type": "iq4",
      "connected_at": "2026-06-24T08:00:00Z",
      "disconnected_at": "2026-06-25T08:00:00Z",
      "data_file": "events-$id.jsonl",
      "event_count": $lines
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

mbps() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.0f", b / s / 1e6 }'; }
# Seconds a command takes, its output thrown away.
timed() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}

cat "$file" >/dev/null  # warm the page cache for everyone alike
echo "file: $bytes bytes, $lines lines"
t=$(timed wc -l "$file");                         echo "wc -l:          ${t}s  $(mbps "$bytes" "$t") MB/s"
t=$(timed jq -c . "$file");                       echo "jq -c .:        ${t}s  $(mbps "$bytes" "$t") MB/s"
t=$(timed mlr --ijsonl --ocsv cat "$file");       echo "mlr to csv:     ${t}s  $(mbps "$bytes" "$t") MB/s"
for format in csv json; do
  out=$(curl -s -o /dev/null -w '%{http_code} %{size_download} %{time_total}' \
    "http://127.0.0.1:$port/api/devices/$id/export/$format")
  read -r code got secs <<<"$out"
  [[ $code == 200 ]] || { echo "download $format failed: $code" >&2; exit 1; }
  echo "download $format: ${secs}s  $(mbps "$bytes" "$secs") MB/s of event file ($got bytes sent)"
done
echo "linetally peak resident memory: $(awk '/VmHWM/ { printf "%.1f MB", $2 / 1024 }' /proc/$pid/status)"

echo "live stream latency (20 streams):"
"$build/bench/http/stream_latency_bench" --clients 20 --events 2000 --interval-us 2000 2>/dev/null
echo "load average during the run: $(cut -d' ' -f1-3 /proc/loadavg)"
