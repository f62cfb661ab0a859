#!/usr/bin/env bash
# The trend chart's series of a long closed session, on a RelWithDebInfo
# build without sanitizers:
#
#   bench/http/series.sh [build-dir] [size] [device]   (defaults: build/release 1G cw3)
#
# A session file of the given size (tools/eventgen) is served as a closed
# session of a real linetally process; its series is fetched three times with
# curl. Prints for each fetch the wall time, MB/s of the file read, the bytes
# of the answer, and linetally's peak resident memory (reset before each), so
# that memory can be compared with a smaller size to see that it does not
# grow with the session. Everything runs on 127.0.0.1; the generated file is
# deleted at the end.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
size=${2:-1G}
device=${3:-cw3}
cd "$root"

source bench/lib.sh
bench_build "$build" linetally eventgen
command -v curl >/dev/null || { echo "missing curl" >&2; exit 1; }

bench_serve_generated_session "$build" series-bench "$size" "$device"
echo "session file: $bytes bytes ($device)"
for run in 1 2 3; do
  echo 5 >"/proc/$pid/clear_refs"  # starts the peak RSS afresh
  start=$(date +%s.%N)
  out=$(curl -sf "http://127.0.0.1:$port/api/devices/$id/series" -o /dev/null -w '%{size_download}')
  end=$(date +%s.%N)
  t=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
  echo "series $run: $t s, $(bench_mbps "$bytes" "$t") MB/s of the file; $out bytes; peak RSS $(bench_peak_rss)"
done
