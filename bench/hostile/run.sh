#!/usr/bin/env bash
# Memory of the running program under two attacks that a stranger or a
# faulty device can make:
#   1. reading a closed session of SIZE (default 200M) without a limit: one
#      request, then ten at once from clients that never read their answer;
#   2. a device whose every answer is 60,000 empty fields: resident memory
#      per poll and the size of "GET /api/events?limit=100".
# Prints VmHWM (peak), VmRSS and thread counts of linetally.
#
#   bench/hostile/run.sh [BUILD_DIR] [SIZE] [POLLS]
#     BUILD_DIR  a RelWithDebInfo build holding cmd/linetally/linetally
#                (default build/release, built here); lomasim and eventgen
#                are always taken from build/release
#     POLLS      polls of the faulty device to watch (default 6, 10 s each)
#   CLIENTS=N in the environment sets the number of non-reading clients
#   (default 10; a build that holds the whole answer needs about 1 GB each).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
size=${2:-200M}
polls=${3:-6}
clients=${CLIENTS:-10}
tools=build/release

if [[ ! -f $tools/build.ninja ]]; then
  cmake -S . -B "$tools" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLINETALLY_SANITIZE=OFF >/dev/null
fi
ninja -C "$tools" -j2 linetally lomasim eventgen >/dev/null
program="$build/cmd/linetally/linetally"

work=$(mktemp -d)
sim_pid=""
prog_pid=""
stop_program() {
  if [[ -n $prog_pid ]]; then
    kill "$prog_pid" 2>/dev/null || true
    wait "$prog_pid" 2>/dev/null || true
    prog_pid=""
  fi
}
cleanup() {
  stop_program
  [[ -n $sim_pid ]] && kill "$sim_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
field() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$prog_pid/status"; }
mb() { echo "$(( $1 / 1024 )) MB"; }

# Starts linetally on the state directory $1 and waits until it answers
# and, when given, `$2` is in its log.
start_program() {
  port=$(free_port)
  BROWSER=none "$program" -port "$port" -state-dir "$1" 2>"$work/log" &
  prog_pid=$!
  for _ in $(seq 200); do
    if curl -s -o /dev/null "http://127.0.0.1:$port/api/status" && { [[ -z ${2:-} ]] || grep -q "$2" "$work/log"; }; then
      return 0
    fi
    sleep 0.1
  done
  echo "linetally did not start" >&2
  cat "$work/log" >&2
  exit 1
}

echo "== program: $program"
echo "== attack: a closed session of $size read without a limit"
id=dev-0past001
mkdir -p "$work/past/data"
"$tools/tools/eventgen/eventgen" --size "$size" --device iq4 --out "$work/past/data/events-$id.jsonl" >/dev/null
cat >"$work/past/state.json" <<JSON
{
  "device_history": [{"id": "$id", "ip": "127.0.0.1", "type": "iq4",
    "connected_at": "2026-06-24T08:00:00Z", "disconnected_at": "2026-06-25T08:00:00Z",
    "data_file": "events-$id.jsonl", "event_count": 0}]
}
JSON
echo "file: $(stat -c %s "$work/past/data/events-$id.jsonl") bytes, $(wc -l <"$work/past/data/events-$id.jsonl") lines"

start_program "$work/past"
sleep 1
echo "start:            RSS $(mb "$(field VmRSS)")"
read -r code bytes seconds < <(curl -s -o /dev/null -w '%{http_code} %{size_download} %{time_total}\n' \
  "http://127.0.0.1:$port/api/devices/$id/events")
sleep 1
echo "one request:      status $code, $bytes bytes in ${seconds}s; peak RSS $(mb "$(field VmHWM)"), RSS after $(mb "$(field VmRSS)")"
stop_program

start_program "$work/past"
sleep 1
fds=()
for _ in $(seq "$clients"); do
  exec {fd}<>"/dev/tcp/127.0.0.1/$port"
  printf 'GET /api/devices/%s/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n' "$id" >&"$fd"
  fds+=("$fd")
done
peak_threads=0
for _ in $(seq 40); do
  sleep 0.5
  t=$(field Threads)
  (( t > peak_threads )) && peak_threads=$t
done
status_time=$(curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:$port/api/status")
echo "$clients non-reading:  peak RSS $(mb "$(field VmHWM)") after 20 s, RSS $(mb "$(field VmRSS)"), threads $peak_threads, /api/status answered in ${status_time}s"
for fd in "${fds[@]}"; do exec {fd}>&-; done
sleep 3
echo "clients gone:     RSS $(mb "$(field VmRSS)")"
stop_program

echo "== attack: every answer of the device is 60,000 empty fields"
"$tools/tools/lomasim/lomasim" --type iq4 --listen 127.0.0.1:0 --quiet --many-fields 60000 >"$work/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do grep -q '^listening' "$work/sim.out" && break; sleep 0.1; done
sim_port=$(sed -n 's/^listening iq4 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/sim.out")
mkdir -p "$work/faulty"
cat >"$work/faulty/state.json" <<JSON
{
  "current_device": {"id": "dev-0bad0001", "ip": "127.0.0.1", "type": "iq4", "port": $sim_port,
    "connected_at": "2026-06-24T08:00:00Z", "data_file": "events-dev-0bad0001.jsonl", "event_count": 0}
}
JSON
start_program "$work/faulty" "resumed collector"
sleep 2
first=$(field VmRSS)
echo "after poll 1:     RSS $(mb "$first")"
for i in $(seq 2 "$polls"); do
  sleep 10
  echo "after poll $i:     RSS $(mb "$(field VmRSS)")"
done
last=$(field VmRSS)
echo "growth per poll:  $(( (last - first) / (polls - 1) )) kB"
events=$(curl -s -o /dev/null -w '%{size_download}' "http://127.0.0.1:$port/api/events?limit=100")
echo "/api/events?limit=100: $events bytes; file $(stat -c %s "$work/faulty/data/events-dev-0bad0001.jsonl") bytes; peak RSS $(mb "$(field VmHWM)")"
