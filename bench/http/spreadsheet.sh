#!/usr/bin/env bash
# The spreadsheet downloads against the fixed CSV download on a large
# session, on a RelWithDebInfo build without sanitizers:
#
#   bench/http/spreadsheet.sh [build-dir] [size] [device]   (defaults: build/release 1G cw3)
#
# A session file of the given size (tools/eventgen) is served as a closed
# session of a real linetally process and fetched once per download with
# curl to /dev/null: the fixed CSV, the columns CSV with one row per poll
# and the .xlsx workbook. Prints for each the wall time and MB/s of the file
# read, linetally's CPU time, the bytes sent, linetally's peak resident
# memory during that download (the peak is reset before each) and, for the
# workbook, the most its temporary folder held.
# Everything runs on 127.0.0.1; the generated file is deleted at the end.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
size=${2:-1G}
device=${3:-cw3}
cd "$root"

source bench/lib.sh
bench_build "$build" linetally eventgen
command -v curl >/dev/null || { echo "missing curl" >&2; exit 1; }

bench_serve_generated_session "$build" spreadsheet-bench "$size" "$device"
base="http://127.0.0.1:$port/api/devices/$id"
echo "session file: $bytes bytes ($device)"
for route in export/csv "export/columns?rows=poll" export/xlsx; do
  echo 5 >"/proc/$pid/clear_refs"  # starts the peak RSS afresh
  : >"$work/tmp-peak"
  (while :; do du -sb "$work/tmp" 2>/dev/null | cut -f1 >>"$work/tmp-peak"; sleep 0.2; done) &
  watcher=$!
  c0=$(bench_cpu)
  start=$(date +%s.%N)
  out=$(curl -sf "$base/$route" -o /dev/null -w '%{size_download}')
  end=$(date +%s.%N)
  c1=$(bench_cpu)
  kill "$watcher"
  wait "$watcher" 2>/dev/null || true
  t=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
  c=$(awk -v a="$c0" -v b="$c1" 'BEGIN { printf "%.3f", b - a }')
  tmp=$(sort -n "$work/tmp-peak" | tail -1)
  echo "$route: $t s, $(bench_mbps "$bytes" "$t") MB/s of the file; linetally CPU $c s;" \
       "$out bytes out; peak RSS $(bench_peak_rss); temporary folder at most ${tmp:-0} bytes"
done
