#!/usr/bin/env bash
# Builds the fuzz targets (scripts/build fuzz: clang, libFuzzer, ASan, UBSan)
# and runs each for SECONDS, one after the other, then prints per target the
# executions, the corpus size and the faults found.
#
#   bench/fuzz/run.sh SECONDS [TARGET...]     TARGET: device_answer event_line
#                                             connect_body http_request
#                                             pipeline_config state_file
#
# Seeds are made at run time by the project's own code and tools: fuzz_seeds
# (the simulator's answers, the registry encoder), eventgen's event files
# split into lines, the example configurations, and the small hand-written
# files in tests/fuzz/seeds. Corpora grow in build/fuzz/corpus/TARGET and are
# kept between runs; a fault's input is saved as
# build/fuzz/findings/TARGET/crash-* (or leak-*, timeout-*, oom-*).
#
# Environment: FUZZ_NICE (default 19) is the nice level of each run.
# Exits 1 when any target found a fault, 0 otherwise.
set -euo pipefail
cd "$(dirname "$0")/../.."

if [[ $# -lt 1 || ! ${1} =~ ^[0-9]+$ ]]; then
  echo "usage: bench/fuzz/run.sh SECONDS [TARGET...]" >&2
  exit 2
fi
seconds=$1
shift
all=(device_answer event_line connect_body http_request pipeline_config state_file)
targets=("$@")
if ((${#targets[@]} == 0)); then targets=("${all[@]}"); fi

build=build/fuzz
scripts/build fuzz eventgen fuzz_seeds "${targets[@]/#/fuzz_}" >/dev/null

# Seeds, made afresh each run.
seeds=$build/seeds
rm -rf "$seeds"
mkdir -p "$seeds"
for t in "${all[@]}"; do
  mkdir -p "$seeds/$t"
  cp tests/fuzz/seeds/"$t"/* "$seeds/$t"/ 2>/dev/null || true
done
"$build/tests/fuzz/fuzz_seeds" "$seeds" >/dev/null
for device in iq4 cw3; do
  "$build/tools/eventgen/eventgen" --events 30 --device "$device" --out "$seeds/events-$device.jsonl" 2>/dev/null
  split -l 1 -a 3 "$seeds/events-$device.jsonl" "$seeds/event_line/$device-"
  rm "$seeds/events-$device.jsonl"
done
cp examples/*.yaml "$seeds/pipeline_config/"

# The targets write temporary state directories: keep them in memory.
if [[ -d /dev/shm && -w /dev/shm ]]; then export TMPDIR=/dev/shm; fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Stack traces with names, when a symbolizer is installed.
if [[ -z ${ASAN_SYMBOLIZER_PATH:-} ]]; then
  for s in llvm-symbolizer-19 llvm-symbolizer llvm-symbolizer-14; do
    if command -v "$s" >/dev/null; then export ASAN_SYMBOLIZER_PATH=$(command -v "$s"); break; fi
  done
fi

summary=()
failed=0
for t in "${targets[@]}"; do
  corpus=$build/corpus/$t
  findings=$build/findings/$t
  mkdir -p "$corpus" "$findings"
  log=$build/findings/$t.log
  touch "$build/findings/$t.start"
  start=$(date +%s)
  set +e
  nice -n "${FUZZ_NICE:-19}" "$build/tests/fuzz/fuzz_$t" "$corpus" "$seeds/$t" \
    -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -max_len=65536 \
    -print_final_stats=1 \
    -artifact_prefix="$findings/" >"$log" 2>&1
  status=$?
  set -e
  took=$(($(date +%s) - start))
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | awk '{s += $2} END {print s + 0}')
  found=$(find "$findings" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) -newer "$build/findings/$t.start" 2>/dev/null | wc -l)
  if ((status != 0)); then
    failed=1
    ((found == 0)) && found="exit $status"
  fi
  files=$(find "$corpus" -type f | wc -l)
  summary+=("$(printf '%-16s %4ss  %12s executions  %6s corpus files  findings: %s' \
    "$t" "$took" "$runs" "$files" "$found")")
  echo "${summary[-1]}"
  if ((status != 0)); then
    echo "  log: $log" >&2
    grep -m1 -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error|.* fault: )' "$log" >&2 || true
  fi
done
exit "$failed"
