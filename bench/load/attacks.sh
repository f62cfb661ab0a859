#!/usr/bin/env bash
# The server attacks of the hardening work, each against a fresh linetally
# that polls a lomasim CW3, on 127.0.0.1 only, for a bounded time:
#   bigfield    50 clients sending requests with a 65,536-byte header field
#   tinyfields  100 clients sending about 1 MB of tiny header fields each
#   stalled     1000 CSV downloads of a 200 MB session whose clients read nothing
#   idle        20,600 connections that send half a header and stop
# Meanwhile 50 /api/status and /api/events requests a second measure how
# other clients are served. Prints per attack: polls lost, /api/status p99,
# linetally's peak resident memory, most threads and descriptors.
#
#   bench/load/attacks.sh [build-dir] [seconds] [attack...]
#                                       (defaults: build/release 40, all four)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
seconds=${2:-40}
shift $(($# > 2 ? 2 : $#))
attacks=("$@")
((${#attacks[@]})) || attacks=(bigfield tinyfields stalled idle)
cd "$root"

source bench/lib.sh
bench_build "$build" linetally lomasim eventgen load_client

bench_workdir attack-bench
id=dev-0000beef
"$build/tools/eventgen/eventgen" --size 200M --out "$work/events.jsonl" >/dev/null
bench_start_lomasim "$build" cw3
# The simulator serves every attack; each attack's own processes are stopped
# after it.
sim_pid=${bench_pids[0]}
bench_pids=()
trap 'bench_stop_all; kill "$sim_pid" 2>/dev/null; rm -rf "$work"' EXIT

for attack in "${attacks[@]}"; do
  case $attack in
    bigfield) attackers=(50) ;;
    tinyfields) attackers=(100) ;;
    stalled) attackers=(1000) ;;
    idle) attackers=(10300 10300) ;;  # two clients: each may hold only so many sockets
    *) echo "unknown attack $attack" >&2; exit 2 ;;
  esac
  state=$work/state-$attack
  mkdir -p "$state/data"
  ln "$work/events.jsonl" "$state/data/events-$id.jsonl"
  bench_closed_session "$state" "$id" cw3 1
  bench_start_linetally "$build" "$state" "$work/log-$attack"
  bench_connect "$port" "$sim_port" cw3
  sleep 1
  (
    end=$((SECONDS + seconds + 3))
    while ((SECONDS < end)) && [[ -d /proc/$pid ]]; do
      echo "$(awk '/^Threads/ { print $2 }' /proc/$pid/status) $(ls /proc/$pid/fd | wc -l)"
      sleep 1
    done >"$work/samples-$attack"
  ) &
  bench_pids+=($!)
  extra=()
  for n in "${attackers[@]:1}"; do
    "$build/bench/load/load_client" --port "$port" --session "$id" --seconds "$seconds" --streams 0 --rate 0 \
      --downloads 0 --slow 0 --attack "$attack" --attackers "$n" >/dev/null &
    extra+=($!)
    bench_pids+=($!)
  done
  echo "== $attack (${attackers[*]} attackers, ${seconds} s)"
  "$build/bench/load/load_client" --port "$port" --session "$id" --seconds "$seconds" --streams 0 --rate 50 \
    --downloads 0 --slow 0 --attack "$attack" --attackers "${attackers[0]}" |
    grep -E '^(polls|/api/status|status/events|slow clients)'
  for p in "${extra[@]}"; do wait "$p" || true; done
  sleep 3
  awk '{ if ($1 > t) t = $1; if ($2 > f) f = $2 } END { printf "linetally at most: %d threads, %d descriptors\n", t, f }' \
    "$work/samples-$attack"
  echo "linetally peak resident memory: $(awk '/VmHWM/ { printf "%.1f MB", $2 / 1024 }' /proc/$pid/status)," \
    "still running: $([[ -d /proc/$pid ]] && echo yes || echo no)," \
    "errors logged: $(grep -c 'level=ERROR' "$work/log-$attack" || true)," \
    "\"too many open files\": $(grep -c 'too many open files' "$work/log-$attack" || true)"
  bench_stop_all
done
