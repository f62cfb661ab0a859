#!/usr/bin/env bash
# linetally with its events mirrored to a local mosquitto: the latency from
# each event's own timestamp (set when the poll's answer is recorded) to the
# subscriber's receive time.
#
#   bench/mqtt/mirror.sh [SECONDS]     (default 65: seven polls at 10 s)
#
# Builds the shipped tree, starts mosquitto on a free 127.0.0.1 port, a QoS 1
# subscriber, lomasim (one IQ4) and linetally with -mqtt-url,
# connects the device through the API, waits, stops everything and prints
# the events recorded, mirrored, and the latency median, p99 and maximum.
set -euo pipefail

seconds=${1:-65}
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build/release
cd "$root"
source bench/lib.sh
bench_build "$build" linetally lomasim
bench_workdir mqtt-mirror-bench
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"' EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

port=$(free_port)
printf 'listener %s 127.0.0.1\nallow_anonymous true\n' "$port" >"$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" 2>"$work/mosquitto.log" &
pids+=($!)
for _ in $(seq 100); do
  mosquitto_pub -h 127.0.0.1 -p "$port" -t probe -m x 2>/dev/null && break
  sleep 0.1
done
mosquitto_sub -h 127.0.0.1 -p "$port" -q 1 -t 'qa/#' -F '%U %t %p' >"$work/sub.out" &
pids+=($!)

mkfifo "$work/sim.out"
"$build/tools/lomasim/lomasim" --type iq4 --quiet --listen 127.0.0.1:0 \
  >"$work/sim.out" 2>"$work/sim.log" &
pids+=($!)
exec 3<"$work/sim.out"
read -r -t 30 line <&3
sim_port=${line##*:}

http=$(free_port)
printf '#!/bin/sh\nexit 0\n' >"$work/browser.sh"
chmod +x "$work/browser.sh"
BROWSER=$work/browser.sh "$build/cmd/linetally/linetally" -port "$http" -state-dir "$work/state" \
  -mqtt-url "tcp://127.0.0.1:$port" -mqtt-topic 'qa/${device_id}/${command}' 2>"$work/linetally.log" &
lt_pid=$!
pids+=("$lt_pid")
for _ in $(seq 100); do
  curl -s "http://127.0.0.1:$http/api/status" >/dev/null && break
  sleep 0.1
done
curl -s -X POST -H 'Content-Type: application/json' \
  -d "{\"ip\":\"127.0.0.1\",\"device_type\":\"iq4\",\"port\":$sim_port}" \
  "http://127.0.0.1:$http/api/device" >"$work/connect.json"
sleep "$seconds"
cat "$work/connect.json" >&2
recorded=$(curl -s "http://127.0.0.1:$http/api/status" | grep -o '"events_total":[0-9]*' | cut -d: -f2)
kill -TERM "$lt_pid"
wait "$lt_pid" || true
sleep 1

python3 - "$work/sub.out" "$recorded" <<'PY'
import datetime, json, sys
lat = []
for line in open(sys.argv[1]):
    t, topic, payload = line.rstrip("\n").split(" ", 2)
    event = json.loads(payload)
    stamp = datetime.datetime.fromisoformat(event["timestamp"].replace("Z", "+00:00")).timestamp()
    lat.append((float(t) - stamp) * 1000)
lat.sort()
q = lambda p: lat[min(len(lat) - 1, int(p * len(lat)))]
print(f"events recorded          {sys.argv[2]}")
print(f"events mirrored          {len(lat)}")
print(f"event-to-subscriber ms   median {q(.5):.2f}, p99 {q(.99):.2f}, max {lat[-1]:.2f}")
PY
