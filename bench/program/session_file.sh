#!/usr/bin/env bash
# Costs of a long session file seen from outside the program: start-up with
# an open session whose event file is SIZE (time from the start of the
# process until /api/status reports the file's events), and
# GET /api/devices/{id}/events?limit=2000 on a closed session of the same
# size (time of the whole answer, as curl sees it).
#
#   bench/program/session_file.sh [SIZE] [RUNS]     (defaults: 1G, 5)
#
# Builds linetally and eventgen (RelWithDebInfo, no sanitizers) in
# build/release; LINETALLY=path runs another linetally binary instead. No
# device listens on the open session's port, so the collector only appends
# its connection failures meanwhile. The files are warm in the page cache;
# they are made in a temporary directory (the closed session's is a copy of
# the open one's) and deleted at the end.
set -euo pipefail
cd "$(dirname "$0")/../.."
size=${1:-1G}
runs=${2:-5}
build=build/release

if [[ ! -f $build/build.ninja ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLINETALLY_SANITIZE=OFF >/dev/null
fi
if [[ -n ${LINETALLY:-} ]]; then
  ninja -C "$build" -j2 eventgen >/dev/null
else
  ninja -C "$build" -j2 linetally eventgen >/dev/null
fi
linetally=${LINETALLY:-$build/cmd/linetally/linetally}

work=$(mktemp -d "${TMPDIR:-/tmp}/session-bench.XXXXXX")
prog_pid=""
cleanup() {
  [[ -n $prog_pid ]] && kill "$prog_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

open_id=dev-0open001
closed_id=dev-0closed1
mkdir -p "$work/state/data"
file="$work/state/data/events-$open_id.jsonl"
"$build/tools/eventgen/eventgen" --size "$size" --out "$file" --device iq4 >/dev/null
cp "$file" "$work/state/data/events-$closed_id.jsonl"
lines=$(wc -l <"$file")
bytes=$(stat -c %s "$file")
echo "session file: $lines events, $bytes bytes"
cat "$file" "$work/state/data/events-$closed_id.jsonl" >/dev/null  # into the page cache

dead_port=$(free_port)
cat >"$work/state/state.json" <<JSON
{
  "current_device": {
    "id": "$open_id", "ip": "127.0.0.1", "type": "iq4", "port": $dead_port,
    "connected_at": "2026-06-24T08:00:00Z", "data_file": "events-$open_id.jsonl", "event_count": 0
  },
  "device_history": [
    {
      "id": "$closed_id", "ip": "127.0.0.1", "type": "iq4", "port": $dead_port,
      "connected_at": "2026-06-23T08:00:00Z", "disconnected_at": "2026-06-24T07:00:00Z",
      "data_file": "events-$closed_id.jsonl", "event_count": $lines
    }
  ]
}
JSON

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

startups=()
answers=()
for ((i = 1; i <= runs; i++)); do
  port=$(free_port)
  start=$EPOCHREALTIME
  BROWSER=none "$linetally" -port "$port" -state-dir "$work/state" 2>"$work/log" >/dev/null &
  prog_pid=$!
  # Ready when the status holds every event of the file (the ring is seeded).
  until (( $(curl -s "http://127.0.0.1:$port/api/status" 2>/dev/null |
             sed -n 's/.*"events_total":\([0-9]*\).*/\1/p' | grep . || echo 0) >= lines )); do
    kill -0 "$prog_pid" 2>/dev/null || { echo "linetally ended early:"; cat "$work/log"; exit 1; }
    sleep 0.005
  done
  end=$EPOCHREALTIME
  startups+=("$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }')")

  url="http://127.0.0.1:$port/api/devices/$closed_id/events?limit=2000"
  got=$(curl -s "$url" | grep -o '"id":' | wc -l)
  [[ $got == 2000 ]] || { echo "events answer holds $got events, not 2000"; exit 1; }
  for _ in 1 2 3; do
    answers+=("$(curl -s -o /dev/null -w '%{time_total}' "$url")")
  done

  kill "$prog_pid"
  wait "$prog_pid" 2>/dev/null || true
  prog_pid=""
done

echo "start-up until /api/status shows the open session (s): ${startups[*]}"
echo "  median $(printf '%s\n' "${startups[@]}" | median) s"
echo "GET /api/devices/{id}/events?limit=2000 on the closed session (s): ${answers[*]}"
echo "  median $(printf '%s\n' "${answers[@]}" | median) s"
