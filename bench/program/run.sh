#!/usr/bin/env bash
# Resident memory of the running program with a full ring of IQ4 events.
#
# Builds linetally, lomasim and eventgen (RelWithDebInfo, no sanitizers) in
# build/release, writes a state directory whose open session's event
# file already holds 9000 IQ4 events (so that resuming fills the ring of
# 8640), starts lomasim and linetally on ports the system picks, and prints
# VmRSS after start-up and after a few polls.
#
#   bench/program/run.sh [polls]      default: 3 polls (about 20 s)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
polls=${1:-3}
build=build/release

if [[ ! -f $build/build.ninja ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLINETALLY_SANITIZE=OFF >/dev/null
fi
ninja -C "$build" -j2 linetally lomasim eventgen >/dev/null

work=$(mktemp -d)
sim_pid=""
prog_pid=""
cleanup() {
  [[ -n $prog_pid ]] && kill "$prog_pid" 2>/dev/null || true
  [[ -n $sim_pid ]] && kill "$sim_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$build/tools/lomasim/lomasim" --type iq4 --listen 127.0.0.1:0 --quiet >"$work/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do grep -q '^listening' "$work/sim.out" && break; sleep 0.1; done
sim_port=$(sed -n 's/^listening iq4 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/sim.out")

id=dev-0bench01
mkdir -p "$work/state/data"
"$build/tools/eventgen/eventgen" --events 9000 --device iq4 --out "$work/state/data/events-$id.jsonl" >/dev/null
cat >"$work/state/state.json" <<JSON
{
  "current_device": {
    "id": "$id",
    "ip": "127.0.0.1",
    "type": "iq4",
    "port": $sim_port,
    "connected_at": "2026-06-24T08:00:00Z",
    "data_file": "events-$id.jsonl",
    "event_count": 0
  }
}
JSON
lines=$(wc -l <"$work/state/data/events-$id.jsonl")
bytes=$(stat -c %s "$work/state/data/events-$id.jsonl")

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
BROWSER=none "$build/cmd/linetally/linetally" -port "$port" -state-dir "$work/state" 2>"$work/log" &
prog_pid=$!
for _ in $(seq 100); do grep -q 'resumed collector' "$work/log" && break; sleep 0.1; done

rss() { awk '/^VmRSS/ {print $2 " " $3}' "/proc/$prog_pid/status"; }
status() { curl -s "http://127.0.0.1:$port/api/status" | grep -o '"stats":{[^}]*}'; }

sleep 1
echo "seed file: $lines events, $bytes bytes"
echo "after start:        RSS $(rss)   $(status)"
for i in $(seq "$polls"); do
  sleep 10
  echo "after poll $((i + 1)) (+${i}0 s): RSS $(rss)   $(status)"
done
curl -s "http://127.0.0.1:$port/api/events?limit=100000" -o /dev/null
echo "after reading ring: RSS $(rss)"
