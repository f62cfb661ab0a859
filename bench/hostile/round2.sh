#!/usr/bin/env bash
# The second round of hostile-client attacks, each against a fresh linetally
# that polls a lomasim CW3 and holds one closed session of FILE, on loopback
# only, each for SECONDS (at most 60): the attackers come from 127.0.0.2, the
# measuring client asks /api/status 50 times a second from 127.0.0.1. A
# baseline of the same length, without attackers, is taken just before each
# attack. Prints per run: /api/status p50/p99, polls lost, the attackers'
# answers, and linetally's peak resident memory.
#   series       40 clients asking the closed session's chart series, again and again
#   series-gzip  the same with "Accept-Encoding: gzip"
#   report       40 clients asking its report
#   streams      1,100 live-stream readers
#   hold         3,000 connections that send half a header and hold on
#
#   bench/hostile/round2.sh FILE [SECONDS] [PROGRAM] [attack...]
#     FILE     a CW3 event file (tools/eventgen --device cw3)
#     PROGRAM  the linetally binary to attack (default build/release's)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
file=$(realpath "$1")
seconds=${2:-40}
program=${3:-$root/build/release/cmd/linetally/linetally}
shift $(($# > 3 ? 3 : $#))
attacks=("$@")
((${#attacks[@]})) || attacks=(series series-gzip report streams hold)
((seconds <= 60)) || { echo "at most 60 s per attack" >&2; exit 2; }
build=$root/build/release
cd "$root"

source bench/lib.sh
# 3,000 held connections need as many descriptors in the client.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
bench_build "$build" lomasim load_client
bench_workdir hostile-round2
id=dev-0000beef
bench_start_lomasim "$build" cw3
sim_pid=${bench_pids[0]}
bench_pids=()
trap 'bench_stop_all; kill "$sim_pid" 2>/dev/null; rm -rf "$work"' EXIT

run() {
  local attack=$1 attackers=$2 state=$work/state-$1
  mkdir -p "$state/data"
  ln -s "$file" "$state/data/events-$id.jsonl"
  bench_closed_session "$state" "$id" cw3 1
  BROWSER=none "$program" -port 0 -state-dir "$state" 2>"$work/log-$attack" &
  pid=$!
  bench_pids+=($pid)
  port=$(bench_wait_for "$work/log-$attack" 's/.*msg="HTTP server starting" addr=:\([0-9]*\).*/\1/p')
  [[ -n $port ]] || { echo "linetally did not start" >&2; cat "$work/log-$attack" >&2; exit 1; }
  bench_connect "$port" "$sim_port" cw3
  sleep 1
  echo "== baseline before $attack (${seconds} s)"
  "$build/bench/load/load_client" --port "$port" --session "$id" --seconds "$seconds" --streams 0 --rate 50 \
    --downloads 0 --slow 0 | grep -E '^(polls|/api/status)'
  echo "== $attack ($attackers attackers from 127.0.0.2, ${seconds} s)"
  local before_hwm
  before_hwm=$(awk '/VmHWM/ { print $2 }' /proc/$pid/status)
  "$build/bench/load/load_client" --port "$port" --session "$id" --seconds "$seconds" --streams 0 --rate 50 \
    --downloads 0 --slow 0 --attack "$attack" --attackers "$attackers" --attack-from 2 |
    grep -E '^(polls|/api/status|status/events|slow clients)'
  sleep 2
  echo "linetally peak resident memory: $(awk '/VmHWM/ { printf "%.1f MB", $2 / 1024 }' /proc/$pid/status)" \
    "(before the attack $((before_hwm / 1024)) MB), now $(awk '/VmRSS/ { printf "%.1f MB", $2 / 1024 }' /proc/$pid/status)," \
    "threads now $(awk '/^Threads/ { print $2 }' /proc/$pid/status)," \
    "still running: $([[ -d /proc/$pid ]] && echo yes || echo no)"
  bench_stop_all
}

for attack in "${attacks[@]}"; do
  case $attack in
    series | series-gzip | report) run "$attack" 40 ;;
    streams) run streams 1100 ;;
    hold) run hold 3000 ;;
    *) echo "unknown attack $attack" >&2; exit 2 ;;
  esac
done
