#!/usr/bin/env bash
# One linetally-stream runner polling many simulated CW3 checkweighers.
#
#   bench/stream/run.sh [DEVICES] [INTERVAL] [SECONDS]     (default 200 1s 60)
#
# Builds a RelWithDebInfo tree without sanitizers in build/release,
# starts one lomasim process with DEVICES devices on loopback ports the
# system picks, runs the runner with one lomadata input per device (the five
# CW3 commands, checksums on) writing to a file for SECONDS, then stops it
# with SIGTERM and reports: the runner's CPU time per poll cycle, its CPU
# share of one core, its peak resident memory, and messages lost (poll
# cycles the simulator served that never became an output line, and results
# dropped for a full queue).
set -euo pipefail

devices=${1:-200}
interval=${2:-1s}
seconds=${3:-60}

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build/release
cd "$root"
source bench/lib.sh
bench_build "$build" linetally-stream lomasim
bench_workdir stream-bench
bench_start_lomasim_many "$build" "$devices" --quiet --stats-file "$work/sim-stats.json"

config=$work/pipeline.yaml
{
  bench_cw3_inputs "$interval"
  echo "output:"
  echo "  file: { path: $work/out.jsonl }"
} >"$config"

"$build/cmd/linetally-stream/linetally-stream" -c "$config" 2>"$work/runner.err" &
runner_pid=$!
bench_pids+=($runner_pid)
start=$(date +%s.%N)
peak_rss=0
end=$(( $(date +%s) + seconds ))
while (( $(date +%s) < end )); do
  sleep 1
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$runner_pid/status")
  (( rss > peak_rss )) && peak_rss=$rss
done
# CPU time (user + system, clock ticks) just before the stop.
read -r utime stime < <(awk '{print $14, $15}' "/proc/$runner_pid/stat")
hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$runner_pid/status")
threads=$(awk '/^Threads/ {print $2}' "/proc/$runner_pid/status")
elapsed=$(echo "$(date +%s.%N) - $start" | bc -l)
read -r sim_utime sim_stime < <(awk '{print $14, $15}' "/proc/$sim_pid/stat")
kill -TERM "$runner_pid"
status=0
wait "$runner_pid" || status=$?
runner_pid=""

# The simulator writes its counters on exit: one connection per poll cycle.
kill -TERM "$sim_pid"
wait "$sim_pid" || true
sim_pid=""
connections=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["totals"]["connections"])' "$work/sim-stats.json")

tick=$(getconf CLK_TCK)
lines=$(wc -l <"$work/out.jsonl")
failed=$(grep -c '"success":false' "$work/out.jsonl" || true)
dropped=$(grep -c 'Message channel full' "$work/runner.err" || true)
interval_s=$(awk -v d="$interval" 'BEGIN { n = d + 0; if (d ~ /ms$/) n /= 1000; print n }')
expected=$(awk -v d="$devices" -v e="$elapsed" -v i="$interval_s" 'BEGIN { printf "%d", d * (int(e / i) + 1) }')
cpu_s=$(echo "($utime + $stime) / $tick" | bc -l)
sim_cpu_s=$(echo "($sim_utime + $sim_stime) / $tick" | bc -l)

printf 'devices                  %d (interval %s, %.1f s)\n' "$devices" "$interval" "$elapsed"
printf 'runner exit status       %d\n' "$status"
printf 'poll cycles run          %d (device connections; about %d by the clock)\n' "$connections" "$expected"
printf 'lines written            %d (%d unsuccessful polls)\n' "$lines" "$failed"
printf 'messages lost            %d (cycles without a line; %d dropped for a full queue)\n' "$((connections - lines))" "$dropped"
printf 'runner CPU               %.2f s = %.1f %% of one core\n' "$cpu_s" "$(echo "100 * $cpu_s / $elapsed" | bc -l)"
printf 'runner CPU per cycle     %.1f us\n' "$(echo "1000000 * $cpu_s / ($lines + ($lines == 0))" | bc -l)"
printf 'runner resident memory   %d KiB peak (VmHWM), %d KiB sampled max, %d threads\n' "$hwm" "$peak_rss" "$threads"
printf 'simulator CPU            %.2f s\n' "$sim_cpu_s"
if ((failed > 0)); then
  echo "first unsuccessful poll:"
  grep -m1 '"success":false' "$work/out.jsonl" | cut -c1-400
fi
