#!/usr/bin/env bash
# The session report of a shift with its QA checks, on a RelWithDebInfo build
# without sanitizers:
#
#   bench/http/checks_report.sh [build-dir] [hours]   (defaults: build/release 8)
#
# A checkweigher session of the given hours (tools/eventgen, a poll every
# 10 s) with a test-weight check every hour, chained as the program chains
# its record, is served as a closed session of a real linetally process.
# Prints for the report, the session's checks and the checks download the
# wall time (the second of two runs) and the answer's size.
# Everything runs on 127.0.0.1; the files are deleted at the end.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
hours=${2:-8}
cd "$root"

source bench/lib.sh
bench_build "$build" linetally eventgen
command -v curl >/dev/null || { echo "missing curl" >&2; exit 1; }
command -v python3 >/dev/null || { echo "missing python3" >&2; exit 1; }

bench_workdir checks-report-bench
id=dev-0000c4ec
mkdir -p "$work/state/data"
events=$work/state/data/events-$id.jsonl
start=1782288000  # 2026-06-24T08:00:00Z, eventgen's first poll
polls=$((hours * 360))
# A checkweigher poll is five answers.
"$build/tools/eventgen/eventgen" --events $((polls * 5)) --device cw3 --start "$start" --out "$events" >/dev/null 2>&1
count=$(wc -l <"$events")
end=$(date -u -d "@$((start + hours * 3600))" +%Y-%m-%dT%H:%M:%SZ)
cat >"$work/state/state.json" <<JSON
{"device_history":[{"id":"$id","ip":"192.168.1.50","type":"cw3","connected_at":"2026-06-24T08:00:00Z",
"disconnected_at":"$end","data_file":"events-$id.jsonl","event_count":$count}]}
JSON

# One passed test-weight check half a minute into each hour.
python3 - "$work/state/data/checks-$id.jsonl" "$id" "$start" "$hours" <<'PY'
import hashlib, json, sys, time
path, session, start, hours = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
prev = hashlib.sha256(("linetally verification record " + session).encode()).hexdigest()
with open(path, "w") as out:
    for hour in range(hours):
        at = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(start + hour * 3600 + 30))
        record = {"seq": hour + 1, "time": at, "session": session, "kind": "check", "device_type": "cw3",
                  "device_ip": "192.168.1.50", "test_weight_g": 500, "shown_weight_g": 500.1,
                  "tolerance_g": 0.5, "outcome": "pass", "who": "QA",
                  "device": {"poll_time": at, "accept_count": str(1000 * hour), "mean_weight": "150.4",
                             "nominal": "150"},
                  "prev": prev}
        line = json.dumps(record, separators=(",", ":"))
        prev = hashlib.sha256(line.encode()).hexdigest()
        out.write(line + "\n")
PY

bench_start_linetally "$build" "$work/state" "$work/log"
cat "$events" >/dev/null  # warm the page cache
base="http://127.0.0.1:$port/api/devices/$id"
first=$(head -c 200 "$events" | sed -n 's/.*"timestamp":"\([^"]*\)".*/\1/p')
last=$(tail -n 1 "$events" | sed -n 's/.*"timestamp":"\([^"]*\)".*/\1/p')
echo "session: CW3 polls from $first to $last, $count events, $(stat -c %s "$events") bytes, $hours checks"
for route in report checks export/checks; do
  curl -sf "$base/$route" -o /dev/null
  t=$(bench_timed curl -sf "$base/$route" -o /dev/null)
  out=$(curl -sf "$base/$route" | wc -c)
  echo "$route: $t s, $out bytes"
done
curl -sf "$base/report" | grep -q '"text":"chain intact, '"$hours"' records"' ||
  { echo "the report does not find the record intact" >&2; exit 1; }
