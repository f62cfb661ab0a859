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

source bench/lib.sh
bench_build "$build" linetally eventgen load_client

bench_workdir stalled-bench
id=dev-0000beef
mkdir -p "$work/state/data"
"$build/tools/eventgen/eventgen" --size 200M --out "$work/state/data/events-$id.jsonl" >/dev/null
bench_closed_session "$work/state" "$id" cw3 1
bench_start_linetally "$build" "$work/state" "$work/log"
# One whole download first, so that what every download needs once is there.
curl -s -o /dev/null "http://127.0.0.1:$port/api/devices/$id/export/csv"
rss() { awk '/^VmRSS/ { print $2 }' /proc/$pid/status; }
before=$(rss)

"$build/bench/load/load_client" --port "$port" --session "$id" --seconds 15 --streams 0 --rate 0 \
  --downloads 0 --slow 0 --stalled-downloads "$count" >/dev/null &
bench_pids+=($!)
sleep 10
during=$(rss)
threads=$(awk '/^Threads/ { print $2 }' /proc/$pid/status)
fds=$(ls /proc/$pid/fd | wc -l)
wait "${bench_pids[-1]}" || true
echo "stalled downloads: $count"
echo "linetally resident memory: $((before / 1024)) MB before, $((during / 1024)) MB while they hang," \
  "$(( (during - before) / count )) KiB per stalled download"
echo "linetally while they hang: $threads threads, $fds descriptors"
