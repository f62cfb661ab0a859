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

source bench/lib.sh
bench_build "$build" linetally eventgen
command -v curl >/dev/null || { echo "missing curl" >&2; exit 1; }

bench_serve_generated_session "$build" dashboard-bench "$size" "$device"
base="http://127.0.0.1:$port/api/devices/$id"
echo "session file: $bytes bytes ($device)"
for route in export/csv export/columns report; do
  curl -sf "$base/$route" -o /dev/null
  c0=$(bench_cpu)
  t=$(bench_timed curl -sf "$base/$route" -o /dev/null)
  c1=$(bench_cpu)
  c=$(awk -v a="$c0" -v b="$c1" 'BEGIN { printf "%.3f", b - a }')
  out=$(curl -sf "$base/$route" | wc -c)
  echo "$route: $t s, $(bench_mbps "$bytes" "$t") MB/s of the file; linetally CPU $c s ($(bench_mbps "$bytes" "$c") MB/s per CPU second); $out bytes out; peak RSS so far $(bench_peak_rss)"
done
