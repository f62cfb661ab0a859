#!/usr/bin/env bash
# The Windows build under wine side by side with the native Linux build, in
# one run, on the same simulators and the same event file:
#
#   bench/windows/run.sh [size]        (default size of the event file: 256M)
#   bench/windows/run.sh poll          (the poll cycles alone)
#
# 1. Poll cycles: poll_bench (native) and poll_bench.exe (wine) against the
#    same two Linux lomasim processes (IQ4, CW3), 2000 cycles each, twice in
#    turn; the median of each run and the ratio wine / native.
# 2. CSV download: one closed session of the given size (tools/eventgen),
#    served by linetally (native) and then by linetally.exe (wine) from the
#    same state directory and downloaded with curl; MB/s of event file and
#    the ratio native / wine.
# Native figures come from build/release, Windows ones from build/windows.
# Everything runs on 127.0.0.1; the generated file is deleted at the end.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
size=${1:-256M}
poll_only=0
[[ $size == poll ]] && poll_only=1
cd "$root"

if ((poll_only)); then
  scripts/build release -j2 poll_bench lomasim >/dev/null
  scripts/build windows -j2 poll_bench >/dev/null
else
  scripts/build release -j2 poll_bench lomasim linetally eventgen >/dev/null
  scripts/build windows -j2 poll_bench linetally >/dev/null
fi

export WINEPREFIX=$root/build/windows/wine WINEDEBUG=-all
scripts/wine-run cmd /c exit 0 >/dev/null
/usr/lib/wine/wineserver -p 2>/dev/null || true  # already running is fine

work=$(mktemp -d /tmp/linetally-windows-bench-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  /usr/lib/wine/wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# --- poll cycles -------------------------------------------------------------
for type in iq4 cw3; do
  build/release/tools/lomasim/lomasim --type $type --listen 127.0.0.1:0 --quiet >"$work/$type.out" 2>/dev/null &
  pids+=($!)
done
for type in iq4 cw3; do
  for _ in $(seq 1 50); do [[ -s $work/$type.out ]] && break; sleep 0.1; done
done
iq4=$(awk '{print $3}' "$work/iq4.out")
cw3=$(awk '{print $3}' "$work/cw3.out")

median() { awk -v label="$1" '$0 ~ label { print $5 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "poll cycle median (us), 2000 cycles, the same Linux lomasim for both:"
printf "%-8s %10s %10s %8s\n" run native wine ratio
for run in 1 2; do
  native=$(build/release/bench/poll/poll_bench --cycles 2000 --iq4 "$iq4" --cw3 "$cw3")
  wine=$(scripts/wine-run build/windows/bench/poll/poll_bench.exe --cycles 2000 --iq4 "$iq4" --cw3 "$cw3" | tr -d '\r')
  for device in IQ4 CW3; do
    n=$(median "$device" <<<"$native")
    w=$(median "$device" <<<"$wine")
    printf "%-8s %10s %10s %7sx\n" "$device#$run" "$n" "$w" "$(ratio "$w" "$n")"
  done
done

if ((poll_only)); then
  echo "load average during the run: $(cut -d' ' -f1-3 /proc/loadavg)"
  exit 0
fi

# --- CSV download --------------------------------------------------------------
id=dev-0000beef
mkdir -p "$work/state/data"
file=$work/state/data/events-$id.jsonl
build/release/tools/eventgen/eventgen --size "$size" --out "$file" >/dev/null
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

# Starts linetally (the command given) on the state directory; sets `port`.
start() {
  local log=$1
  shift
  BROWSER=none "$@" -port 0 >/dev/null 2>"$log" &
  pids+=($!)
  port=""
  for _ in $(seq 1 300); do
    port=$(sed -n 's/.*msg="HTTP server starting" addr=:\([0-9]*\).*/\1/p' "$log" | head -1)
    [[ -n $port ]] && return
    sleep 0.1
  done
  echo "linetally did not start:" >&2
  cat "$log" >&2
  exit 1
}
download() {  # download PORT -> seconds
  local out code got secs
  out=$(curl -s -o /dev/null -w '%{http_code} %{size_download} %{time_total}' \
    "http://127.0.0.1:$1/api/devices/$id/export/csv")
  read -r code got secs <<<"$out"
  [[ $code == 200 ]] || { echo "download failed: $code" >&2; exit 1; }
  echo "$secs $got"
}
mbps() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.0f", b / s / 1e6 }'; }

cat "$file" >/dev/null  # the page cache warm for both
echo "CSV download of a $bytes-byte event file ($lines events):"
start "$work/native.log" build/release/cmd/linetally/linetally -state-dir "$work/state"
read -r native_secs native_bytes < <(download "$port")  # the first warms the program up
read -r native_secs native_bytes < <(download "$port")
kill -INT "${pids[-1]}"; wait "${pids[-1]}" 2>/dev/null || true
start "$work/wine.log" scripts/wine-run build/windows/cmd/linetally/linetally.exe \
  -state-dir "Z:${work//\//\\}\\state"
read -r wine_secs wine_bytes < <(download "$port")
read -r wine_secs wine_bytes < <(download "$port")
[[ $native_bytes == "$wine_bytes" ]] || echo "warning: the two downloads differ in size ($native_bytes, $wine_bytes)"
echo "native: ${native_secs}s  $(mbps "$bytes" "$native_secs") MB/s"
echo "wine:   ${wine_secs}s  $(mbps "$bytes" "$wine_secs") MB/s"
echo "native / wine throughput: $(ratio "$wine_secs" "$native_secs")x"
echo "load average during the run: $(cut -d' ' -f1-3 /proc/loadavg)"
