#!/usr/bin/env bash
# scripts/demo stop on a demo folder whose stand-in cloud (build/bin/fg-fake-cloud, started as the
# demo starts it) was stopped with SIGSTOP: the stand-in, its broker and its folder (the CA key
# among its files) are all gone once the command ends. Prints "N passed, N failed".
#   demo_stop_test.sh BUILD-DIR
set -uo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
bin="$1/bin"
work="$(mktemp -d)"
chmod 755 "$work"  # the demo folder must be reachable by the functions' user, or stop looks elsewhere
cloud=""
cleanup() {
  [ -n "$cloud" ] && kill -KILL -- "-$cloud" 2>/dev/null
  local dir
  dir="$(sed -n 's/.*"dir":"\([^"]*\)".*/\1/p' "$work/cloud.json" 2>/dev/null)"
  case "$dir" in */fg-cloud-??????) rm -rf -- "$dir" ;; esac
  rm -rf "$work"
}
trap cleanup EXIT
. "$here/tests/fakes/demo_test_checks.sh"

setsid "$bin/fg-fake-cloud" "$work/cloud-logs" </dev/null >"$work/cloud.json" 2>"$work/cloud.stderr" &
cloud=$!
echo "$cloud" >"$work/cloud.pid"
for _ in $(seq 1 300); do
  grep -q '"mqttPort"' "$work/cloud.json" && break
  sleep 0.1
done
dir="$(sed -n 's/.*"dir":"\([^"]*\)".*/\1/p' "$work/cloud.json")"
broker="$(pgrep -g "$cloud" -x mosquitto)"
if [ -z "$dir" ] || [ -z "$broker" ]; then
  echo "FAIL the stand-in cloud did not start: $(cat "$work/cloud.stderr")"
  exit 1
fi

kill -STOP "$cloud"
out="$(FG_DEMO_DIR="$work" timeout 60 "$here/scripts/demo" stop 2>&1)"
status=$?
check "stop ends with status 0 (it was $status: $out)" [ "$status" = 0 ]
check "stop says the stand-in cloud is stopped (it said: $out)" grep -q "its stand-in cloud is stopped" <<<"$out"
gone() { ! kill -0 "$1" 2>/dev/null || [ "$(ps -o stat= -p "$1" | cut -c1)" = Z ]; }
check "the stand-in is gone" gone "$cloud"
check "its broker is gone" gone "$broker"
check "its folder is gone ($(ls "$dir" 2>/dev/null | tr '\n' ' '))" [ ! -e "$dir" ]

report
