#!/usr/bin/env bash
# One linetally-stream runner polling many simulated CW3 checkweighers and
# publishing every poll result to a local mosquitto, with the broker stopped
# for a while in the middle of the run.
#
#   bench/mqtt/run.sh [DEVICES] [SECONDS] [OUTAGE_SECONDS]   (default 200 60 15)
#
# Builds the shipped tree (build/release), starts mosquitto on a free
# 127.0.0.1 port (its own configuration in a temporary folder, sessions kept
# across its restart), a subscriber with a persistent QoS 1 session, one
# lomasim process with DEVICES devices (1 s interval, the five CW3 commands,
# checksums on) and the runner. The broker is stopped (SIGTERM) at the middle
# of the run minus half the outage and started again OUTAGE_SECONDS later.
# At the end the runner is stopped with SIGTERM and the subscriber given up
# to 60 s to receive what is left. Reports: messages published (the runner's
# count), received, lost, duplicates, the runner's peak resident memory and
# CPU, and the latency from the start of each poll (the simulator's
# "connection opened" log line, so the poll cycle itself is included) to the
# subscriber (mosquitto_sub's receive time), median and p99, for all messages
# and for those polled while the broker was up.
set -euo pipefail

devices=${1:-200}
seconds=${2:-60}
outage=${3:-15}

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build/release
cd "$root"
source bench/lib.sh
bench_build "$build" linetally-stream lomasim
bench_workdir mqtt-bench
pids=()
trap 'bench_stop_all; for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"' EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
{
  echo "listener $port 127.0.0.1"
  echo "allow_anonymous true"
  echo "persistence true"
  echo "persistence_location $work/"
  echo "max_queued_messages 0"
  echo "log_dest stderr"
  [[ $(id -u) == 0 ]] && echo "user root"
} >"$work/mosquitto.conf"

start_broker() {
  mosquitto -c "$work/mosquitto.conf" 2>>"$work/mosquitto.log" &
  broker_pid=$!
  pids+=("$broker_pid")
  for _ in $(seq 100); do
    mosquitto_pub -h 127.0.0.1 -p "$port" -t bench-probe -m x 2>/dev/null && return 0
    sleep 0.1
  done
  echo "mosquitto did not start" >&2
  exit 1
}
start_broker

mosquitto_sub -h 127.0.0.1 -p "$port" -q 1 -c -i bench-sub -t 'bench/#' -F '%U %t %p' \
  >"$work/sub.out" 2>"$work/sub.err" &
sub_pid=$!
pids+=("$sub_pid")

bench_start_lomasim_many "$build" "$devices"

config=$work/pipeline.yaml
{
  bench_cw3_inputs 1s
  echo "output:"
  echo "  mqtt:"
  echo "    url: tcp://127.0.0.1:$port"
  echo "    client_id: bench-runner"
  echo "    topic: bench/\${device_id}"
  echo "    buffer_dir: $work/buffer"
} >"$config"

"$build/cmd/linetally-stream/linetally-stream" -c "$config" 2>"$work/runner.err" &
runner_pid=$!
pids+=("$runner_pid")
start=$(date +%s.%N)
outage_from=$(( seconds / 2 - outage / 2 ))
outage_to=$(( outage_from + outage ))
peak_rss=0
for ((t = 1; t <= seconds; t++)); do
  sleep 1
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$runner_pid/status")
  (( rss > peak_rss )) && peak_rss=$rss
  if (( t == outage_from )); then
    kill -TERM "$broker_pid"; wait "$broker_pid" || true
    down_at=$(date +%s.%N)
  fi
  if (( t == outage_to )); then
    start_broker
    up_at=$(date +%s.%N)
  fi
done
read -r utime stime < <(awk '{print $14, $15}' "/proc/$runner_pid/stat")
hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$runner_pid/status")
elapsed=$(echo "$(date +%s.%N) - $start" | bc -l)
kill -TERM "$runner_pid"
wait "$runner_pid" || true
published=$(grep -o 'MQTT publisher stopped.* published=[0-9]*' "$work/runner.err" | grep -o '[0-9]*$' || echo 0)
# Wait for the subscriber to have every message (or 60 s).
for _ in $(seq 120); do
  got=$(grep -c ' bench/bench-' "$work/sub.out" || true)
  (( got >= published )) && break
  sleep 0.5
done
sleep 1
tick=$(getconf CLK_TCK)
cpu_s=$(echo "($utime + $stime) / $tick" | bc -l)

printf 'devices                  %d at 1 s, %.1f s, broker down %d s (from %d s to %d s)\n' \
  "$devices" "$elapsed" "$outage" "$outage_from" "$outage_to"
printf 'runner CPU               %.2f s = %.1f %% of one core\n' "$cpu_s" "$(echo "100 * $cpu_s / $elapsed" | bc -l)"
printf 'runner resident memory   %d KiB peak (VmHWM), %d KiB sampled max\n' "$hwm" "$peak_rss"
grep -o 'published=.*' "$work/runner.err" | sed 's/^/runner publisher        /' || true
printf 'results dropped by inputs %s (queue full)\n' "$(grep -c 'dropping poll result' "$work/runner.err" || true)"
python3 - "$work" "$config" "$published" "$down_at" "$up_at" <<'PY'
import datetime, re, statistics, sys
work, config, published, down_at, up_at = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])
device_of = {}
addr = None
for line in open(config):
    m = re.match(r"\s+address: (\S+)", line)
    if m: addr = m.group(1)
    m = re.match(r"\s+device_id: (\S+)", line)
    if m: device_of[addr] = m.group(1)
# Starts of polls per device, in order.
ends = {}
for line in open(f"{work}/sim.log"):
    if 'msg="connection opened"' not in line: continue
    t = re.search(r"time=(\S+)", line).group(1)
    d = re.search(r"device=(\S+)", line).group(1)
    ends.setdefault(device_of.get(d, d), []).append(datetime.datetime.fromisoformat(t).timestamp())
seen = set(); arrivals = {}; received = 0
for line in open(f"{work}/sub.out", errors="replace"):
    parts = line.rstrip("\n").split(" ", 2)
    if len(parts) < 3 or not parts[1].startswith("bench/bench-"): continue
    received += 1
    if parts[2] in seen: continue
    seen.add(parts[2])
    arrivals.setdefault(parts[1][len("bench/"):], []).append(float(parts[0]))
unique = len(seen)
lat_all, lat_up = [], []
for dev, times in arrivals.items():
    for k, t in enumerate(times):
        if k >= len(ends.get(dev, [])): break
        poll_end = ends[dev][k]
        lat_all.append(t - poll_end)
        if not (down_at - 1 <= poll_end <= up_at + 1): lat_up.append(t - poll_end)
def q(v, p):
    v = sorted(v); return v[min(len(v) - 1, int(p * len(v)))] * 1000 if v else float("nan")
print(f"messages published       {published}")
print(f"messages received        {received} ({unique} distinct)")
print(f"lost                     {published - unique}")
print(f"duplicates               {received - unique}")
print(f"poll-to-subscriber ms    median {q(lat_all, .5):.1f}, p99 {q(lat_all, .99):.1f} (all {len(lat_all)})")
print(f"  polled while up        median {q(lat_up, .5):.1f}, p99 {q(lat_up, .99):.1f} ({len(lat_up)})")
PY
