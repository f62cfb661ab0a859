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

source bench/lib.sh
bench_build "$build" linetally eventgen stream_latency_bench

for tool in curl jq mlr; do
  command -v "$tool" >/dev/null || { echo "missing $tool (apt-get install curl jq miller)" >&2; exit 1; }
done

bench_workdir http-bench
id=dev-0000beef
mkdir -p "$work/state/data"
file=$work/state/data/events-$id.jsonl
"$build/tools/eventgen/eventgen" --size "$size" --out "$file" >/dev/null
bytes=$(stat -c %s "$file")
lines=$(wc -l <"$file")
bench_closed_session "$work/state" "$id" iq4 "$lines"
bench_start_linetally "$build" "$work/state" "$work/log"

cat "$file" >/dev/null  # warm the page cache for everyone alike
echo "file: $bytes bytes, $lines lines"
t=$(bench_timed wc -l "$file");                         echo "wc -l:          ${t}s  $(bench_mbps "$bytes" "$t") MB/s"
t=$(bench_timed jq -c . "$file");                       echo "jq -c .:        ${t}s  $(bench_mbps "$bytes" "$t") MB/s"
t=$(bench_timed mlr --ijsonl --ocsv cat "$file");       echo "mlr to csv:     ${t}s  $(bench_mbps "$bytes" "$t") MB/s"
for format in csv json; do
  out=$(curl -s -o /dev/null -w '%{http_code} %{size_download} %{time_total}' \
    "http://127.0.0.1:$port/api/devices/$id/export/$format")
  read -r code got secs <<<"$out"
  [[ $code == 200 ]] || { echo "download $format failed: $code" >&2; exit 1; }
  echo "download $format: ${secs}s  $(bench_mbps "$bytes" "$secs") MB/s of event file ($got bytes sent)"
done
echo "linetally peak resident memory: $(awk '/VmHWM/ { printf "%.1f MB", $2 / 1024 }' /proc/$pid/status)"

echo "live stream latency (20 streams):"
"$build/bench/http/stream_latency_bench" --clients 20 --events 2000 --interval-us 2000 2>/dev/null
echo "load average during the run: $(cut -d' ' -f1-3 /proc/loadavg)"
