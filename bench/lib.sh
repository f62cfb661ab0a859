# The pieces the benchmark scripts share, sourced by them after they set
# `root` (the repository) and `set -euo pipefail`:
#   bench_build BUILD TARGET...          configure a RelWithDebInfo build if
#                                        there is none, then build the targets
#   bench_workdir NAME                   a fresh folder in $work, removed on
#                                        exit with every process in bench_pids
#   bench_start_lomasim BUILD TYPE       a simulator on 127.0.0.1; sets sim_port
#   bench_start_lomasim_many BUILD COUNT [OPTION...]
#                                        one simulator serving COUNT CW3s;
#                                        sets sim_pid and addresses
#   bench_cw3_inputs INTERVAL            prints a pipeline's "inputs:" with one
#                                        lomadata input per address
#   bench_start_linetally BUILD STATE LOG
#                                        linetally on a port the OS picks, no
#                                        browser; sets pid and port
#   bench_closed_session STATE ID TYPE COUNT
#                                        state.json naming events-ID.jsonl as
#                                        one closed session of COUNT events
#   bench_serve_generated_session BUILD NAME SIZE DEVICE
#                                        a fresh $work (bench_workdir NAME)
#                                        with a session file of SIZE made by
#                                        eventgen, served as the closed
#                                        session $id by a linetally whose
#                                        temporary folder is $work/tmp; sets
#                                        file, bytes, id, pid and port, and
#                                        warms the page cache
#   bench_peak_rss / bench_cpu           linetally's ($pid) peak resident
#                                        memory, and the CPU seconds (user +
#                                        system) it has used so far
#   bench_connect PORT SIM_PORT TYPE     asks linetally to poll the simulator
#   bench_timed CMD...                   seconds CMD takes, its output dropped
#   bench_mbps BYTES SECONDS             megabytes a second
# Everything runs on 127.0.0.1.

bench_pids=()

bench_build() {
  local build=$1
  shift
  if [[ ! -f $build/build.ninja ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  ninja -C "$build" -j2 "$@" >/dev/null
}

bench_stop_all() {
  local p
  for p in "${bench_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${bench_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  bench_pids=()
}

bench_workdir() {
  work=$(mktemp -d "/tmp/linetally-$1-XXXXXX")
  trap 'bench_stop_all; rm -rf "$work"' EXIT
}

# Prints the first match of the sed expression in the file, waiting up to
# ten seconds for it to appear; prints nothing if it never does.
bench_wait_for() {
  local file=$1 expression=$2 found=""
  for _ in $(seq 1 100); do
    found=$(sed -n "$expression" "$file" 2>/dev/null | head -1)
    [[ -n $found ]] && break
    sleep 0.1
  done
  echo "$found"
}

bench_start_lomasim() {
  local build=$1 type=$2
  "$build/tools/lomasim/lomasim" --type "$type" --listen 127.0.0.1:0 --quiet \
    >"$work/sim.out" 2>"$work/sim.log" &
  bench_pids+=($!)
  sim_port=$(bench_wait_for "$work/sim.out" "s/^listening $type 127\.0\.0\.1:\([0-9]*\)\$/\1/p")
  [[ -n $sim_port ]] || { echo "lomasim did not start:" >&2; cat "$work/sim.log" >&2; exit 1; }
}

bench_start_lomasim_many() {
  local build=$1 count=$2 line
  shift 2
  # The simulator prints one "listening cw3 127.0.0.1:PORT" line per device.
  mkfifo "$work/sim.out"
  "$build/tools/lomasim/lomasim" --type cw3 --checksum --count "$count" --listen 127.0.0.1:0 "$@" \
    >"$work/sim.out" 2>"$work/sim.log" &
  sim_pid=$!
  bench_pids+=($sim_pid)
  exec 3<"$work/sim.out"
  addresses=()
  while ((${#addresses[@]} < count)); do
    read -r -t 30 line <&3 || { echo "simulator did not start:" >&2; cat "$work/sim.log" >&2; exit 1; }
    [[ $line == "listening cw3 "* ]] && addresses+=("${line#listening cw3 }")
  done
}

bench_cw3_inputs() {
  local interval=$1 i
  echo "inputs:"
  for i in "${!addresses[@]}"; do
    cat <<YAML
  - lomadata:
      address: ${addresses[$i]}
      device_id: bench-$i
      interval: $interval
      timeout: 5s
      checksum: true
      commands:
        - { name: machine, command: "Machine?", response_prefix: "machine=" }
        - { name: product_settings, command: "ProductSettings?", response_prefix: "productsettings=" }
        - { name: current_stats, command: "CurrentStats?", response_prefix: "currentstats=" }
        - { name: pack_weights, command: "PackWeights?", response_prefix: "packweights=" }
        - { name: last_batch, command: "LastBatch?", response_prefix: "lastbatch=" }
YAML
  done
}

bench_start_linetally() {
  local build=$1 state=$2 log=$3
  BROWSER=none "$build/cmd/linetally/linetally" -port 0 -state-dir "$state" 2>"$log" &
  pid=$!
  bench_pids+=($pid)
  port=$(bench_wait_for "$log" 's/.*msg="HTTP server starting" addr=:\([0-9]*\).*/\1/p')
  [[ -n $port ]] || { echo "linetally did not start:" >&2; cat "$log" >&2; exit 1; }
}

bench_closed_session() {
  local state=$1 id=$2 type=$3 count=$4
  cat >"$state/state.json" <<JSON
{"device_history":[{"id":"$id","ip":"192.168.1.50","type":"$type","connected_at":"2026-06-24T08:00:00Z",
"disconnected_at":"2026-06-25T08:00:00Z","data_file":"events-$id.jsonl","event_count":$count}]}
JSON
}

bench_connect() {
  local port=$1 sim_port=$2 type=$3
  curl -s -o /dev/null -X POST -H 'Content-Type: application/json' \
    -d "{\"ip\":\"127.0.0.1\",\"device_type\":\"$type\",\"port\":$sim_port}" "http://127.0.0.1:$port/api/device"
}

bench_timed() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}

bench_mbps() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.0f", b / s / 1e6 }'; }

bench_serve_generated_session() {
  local build=$1 name=$2 size=$3 device=$4
  bench_workdir "$name"
  id=dev-0000beef
  mkdir -p "$work/state/data" "$work/tmp"
  file=$work/state/data/events-$id.jsonl
  "$build/tools/eventgen/eventgen" --size "$size" --device "$device" --out "$file" >/dev/null
  bytes=$(stat -c %s "$file")
  bench_closed_session "$work/state" "$id" "$device" 0
  TMPDIR=$work/tmp bench_start_linetally "$build" "$work/state" "$work/log"
  cat "$file" >/dev/null
}

bench_peak_rss() { sed -n 's/^VmHWM:[[:space:]]*//p' "/proc/$pid/status"; }

# A figure that a busy machine disturbs less than the wall time.
bench_cpu() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.3f", ($14 + $15) / hz }' "/proc/$pid/stat"; }
