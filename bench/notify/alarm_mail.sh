#!/usr/bin/env bash
# Time from a device going silent to its alarm e-mail arriving, past the
# rule's own delay.
#
# Builds linetally and lomasim (RelWithDebInfo) in build/release, starts the
# tests' SMTP sink (tests/notify/smtp_sink.py: Python's aiosmtpd on
# 127.0.0.1 with STARTTLS and a login, a certificate made here), and
# linetally with notifications.json naming that relay; sets the "device
# offline" rule to its shortest delay (5 s), connects to a CW3 simulator,
# and stops the simulator after the first answered poll. The alarm's delay
# counts from the first unanswered poll ("since" in the status), so the
# figure is: the mail's arrival at the sink - (since + 5 s).
#
#   bench/notify/alarm_mail.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
source bench/lib.sh
build=build/release
delay=5
bench_build "$build" linetally lomasim
bench_workdir alarm-mail

# The relay: a CA, its certificate for 127.0.0.1, the sink.
sink=$work/sink
mkdir -p "$sink" "$work/state"
key="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
(cd "$sink" && printf 'subjectAltName=IP:127.0.0.1\n' >san.cnf &&
   openssl req -x509 $key -keyout ca.key -out ca.pem -days 2 -subj /CN=bench-ca &&
   openssl req $key -keyout server.key -out server.csr -subj /CN=127.0.0.1 &&
   openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 \
     -extfile san.cnf) >/dev/null 2>&1
password=bench-relay-password
/usr/bin/python3 tests/notify/smtp_sink.py "$sink" normal linetally "$password" >"$work/sink.log" 2>&1 &
bench_pids+=($!)
for _ in $(seq 100); do [[ -f $sink/port ]] && break; sleep 0.1; done
smtp_port=$(cat "$sink/port")

printf '%s\n' "$password" >"$work/state/smtp-password.txt"
cat >"$work/state/notifications.json" <<JSON
{"smtp_host":"127.0.0.1","smtp_port":$smtp_port,"smtp_user":"linetally",
 "smtp_password_file":"$work/state/smtp-password.txt","smtp_ca_file":"$sink/ca.pem",
 "mail_from":"linetally@bench.test","mail_to":["qa@bench.test"]}
JSON

bench_start_lomasim "$build" cw3
lomasim_pid=${bench_pids[-1]}
bench_start_linetally "$build" "$work/state" "$work/linetally.log"
curl -s -o /dev/null -X POST -H 'Content-Type: application/json' \
  -d "{\"by\":\"bench\",\"rules\":{\"device_offline\":{\"enabled\":true,\"figure\":$delay}}}" \
  "http://127.0.0.1:$port/api/alarms/rules"
bench_connect "$port" "$sim_port" cw3

status() { curl -s "http://127.0.0.1:$port/api/status"; }
for _ in $(seq 300); do status | grep -q '"state":"online"' && break; sleep 0.1; done
status | grep -q '"state":"online"' || { echo "the device never answered" >&2; exit 1; }
kill "$lomasim_pid"
silent_at=$(date +%s.%N)

# The first unanswered poll comes within one interval (10 s).
since=""
for _ in $(seq 300); do
  since=$(status | sed -n 's/.*"device_status":{"state":"not_answering","since":"\([^"]*\)".*/\1/p')
  [[ -n $since ]] && break
  sleep 0.1
done
[[ -n $since ]] || { echo "the device was never seen silent" >&2; exit 1; }
for _ in $(seq 300); do [[ -f $sink/mail-1.eml ]] && break; sleep 0.1; done
[[ -f $sink/mail-1.eml ]] || { echo "no mail came:" >&2; cat "$work/linetally.log" >&2; exit 1; }
grep -q '^Subject: Alarm started: Device offline' "$sink/mail-1.eml" ||
  { echo "the first mail is not the alarm's:" >&2; cat "$sink/mail-1.eml" >&2; exit 1; }
arrived=$(sed -n 's/^ARRIVED: //p' "$sink/mail-1.eml")
since_unix=$(date -d "$since" +%s.%N)
# The Message-ID starts with the time the sender composed the mail.
composed=$(sed -n 's/^Message-ID: <\([0-9]*\)\.\([0-9]*\)\..*/\1 \2/p' "$sink/mail-1.eml" |
  awk '{ printf "%d.%09d", $1, $2 }')
awk -v s="$silent_at" -v u="$since_unix" -v a="$arrived" -v d="$delay" -v t="$composed" 'BEGIN {
  printf "device stopped; first unanswered poll %.3f s later\n", u - s
  printf "mail composed %.3f s past the rule delay (the watcher is woken when it ends)\n", t - u - d
  printf "e-mail at the sink %.3f s after it was composed (STARTTLS, login, one mail)\n", a - t
  printf "past the rule delay of %d s: %.3f s\n", d, a - u - d
}'
