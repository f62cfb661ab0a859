#!/usr/bin/env bash
# Measures the event store's fast paths on a 1 GiB event file made by
# eventgen, side by side with `wc -l` on the same file (warm in the page
# cache): CountJSONLLines, LoadJSONL with a limit of 2000, and Rotate
# (seeding) in MB/s with their peak resident memory, then the Append rate
# with one subscriber, without and with the flush to the disk per poll, and
# the memory of a full ring of IQ4 events.
#
#   bench/storage/run.sh [SIZE] [RUNS]     (defaults: 1G, 3)
#
# Builds build/release (RelWithDebInfo, no sanitizers). The event file is
# made in a temporary directory and deleted at the end.
set -euo pipefail

size="${1:-1G}"
runs="${2:-3}"
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$root/build/release"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLINETALLY_SANITIZE=OFF >/dev/null
ninja -C "$build" -j2 eventgen storage_bench >/dev/null

eventgen="$build/tools/eventgen/eventgen"
bench="$build/bench/storage/storage_bench"

work="$(mktemp -d "${TMPDIR:-/tmp}/storage-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
file="$work/events.jsonl"

"$eventgen" --size "$size" --out "$file" --device iq4
bytes=$(stat -c %s "$file")
mib=$(awk -v b="$bytes" 'BEGIN { printf "%.0f", b / 1048576 }')
echo "file: $file, $mib MiB"
cat "$file" >/dev/null  # into the page cache

wc_once() {
  local start end
  start=$EPOCHREALTIME
  wc -l "$file" >/dev/null
  end=$EPOCHREALTIME
  awk -v s="$start" -v e="$end" -v m="$mib" 'BEGIN { printf "op=wc-l seconds=%.3f MB/s=%.0f\n", e - s, m / (e - s) }'
}

for ((i = 1; i <= runs; i++)); do
  echo "-- run $i"
  wc_once
  "$bench" count "$file"
  "$bench" load "$file" 2000
  "$bench" seed "$file"
done

echo "-- append and ring"
"$bench" append 200000
# A poll's events flushed to the disk together (IQ4: two per poll), on the
# file system of $TMPDIR.
"$bench" append-poll 2000 2
"$bench" ring
