#!/usr/bin/env bash
# scripts/demo stop on demo folders whose stand-in cloud (build/bin/fg-fake-cloud, started as the
# demo starts it) ended badly, with no daemon running:
# - stopped with SIGSTOP: the stand-in, its broker and its folder (the CA key among its files)
#   are all gone once the command ends;
# - killed with SIGKILL, in this demo and in another one: the stop ends what the stand-in left
#   running (its broker) and removes its folder, even when the stand-in's line naming the folder
#   is gone (a start empties it), and leaves the other demo's broker and folder alone; the gone
#   stand-in's process files draw no error from the shell;
# - running, in a folder named to the stop another way than by its canonical path (a trailing
#   slash, a doubled slash, "..", a relative name, a link of root's): the stop finds it and ends
#   it, its broker too.
# Prints "N passed, N failed".
#   demo_stop_test.sh BUILD-DIR
set -uo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
bin="$1/bin"
work="$(mktemp -d)"
chmod 755 "$work"  # the demo folders must be reachable by the functions' user, or stop looks elsewhere
clouds=()
cleanup() {
  local pid
  for pid in "${clouds[@]}"; do kill -KILL -- "-$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
. "$here/tests/fakes/demo_test_checks.sh"

# Starts a stand-in for the demo in folder $1 as scripts/demo does (its own folder made below the
# demo's, its pid in cloud.pid) and sets cloud, dir and broker; ends the test when it does not start.
start_stand_in() {
  mkdir -p -m 700 "$1/cloud-tmp"
  TMPDIR="$1/cloud-tmp" setsid "$bin/fg-fake-cloud" "$1/cloud-logs" </dev/null >"$1/cloud.json" 2>"$1/cloud.stderr" &
  cloud=$!
  clouds+=("$cloud")
  echo "$cloud" >"$1/cloud.pid"
  for _ in $(seq 1 200); do
    grep -q '"mqttPort"' "$1/cloud.json" && break
    sleep 0.1
  done
  dir="$(sed -n 's/.*"dir":"\([^"]*\)".*/\1/p' "$1/cloud.json")"
  broker="$(pgrep -g "$cloud" -x mosquitto)"
  if [ -z "$dir" ] || [ -z "$broker" ]; then
    echo "FAIL the stand-in cloud did not start: $(cat "$1/cloud.stderr")"
    exit 1
  fi
}
gone() { ! kill -0 "$1" 2>/dev/null || [ "$(ps -o stat= -p "$1" | cut -c1)" = Z ]; }
runs() { ! gone "$1"; }

# A stand-in stopped with SIGSTOP.
mkdir -m 755 "$work/stopped"
start_stand_in "$work/stopped"
kill -STOP "$cloud"
out="$(FG_DEMO_DIR="$work/stopped" timeout 25 "$here/scripts/demo" stop 2>&1)"
status=$?
check "stop ends with status 0 (it was $status: $out)" [ "$status" = 0 ]
check "stop says the stand-in cloud is stopped (it said: $out)" grep -q "its stand-in cloud is stopped" <<<"$out"
check "the stand-in is gone" gone "$cloud"
check "its broker is gone" gone "$broker"
check "its folder is gone ($(ls "$dir" 2>/dev/null | tr '\n' ' '))" [ ! -e "$dir" ]

# Stand-ins killed with SIGKILL in two demos: each leaves its broker running and its folder.
mkdir -m 755 "$work/mine" "$work/other"
start_stand_in "$work/other"
other_cloud="$cloud" other_dir="$dir" other_broker="$broker"
start_stand_in "$work/mine"
kill -KILL "$cloud" "$other_cloud"
wait "$cloud" "$other_cloud" 2>/dev/null
check "the killed stand-in left its folder, as the test needs" [ -d "$dir" ]
check "and its broker running" runs "$broker"
# A start empties the stand-in's line before it starts the next one: the folder is found anyway.
: >"$work/mine/cloud.json"
out="$(FG_DEMO_DIR="$work/mine" timeout 25 "$here/scripts/demo" stop 2>&1)"
status=$?
check "stop after a killed stand-in ends with status 0 (it was $status: $out)" [ "$status" = 0 ]
check "it prints no shell error about the gone process (it said: $out)" bash -c '! grep -q "No such file" <<<"$1"' sh "$out"
check "it ends the broker the stand-in left" gone "$broker"
check "it removes the folder the stand-in left ($(ls "$dir" 2>/dev/null | tr '\n' ' '))" [ ! -e "$dir" ]
check "the other demo's broker still runs" runs "$other_broker"
check "the other demo's folder stays" [ -f "$other_dir/ca.key" ]

# A running stand-in, stopped through another name of its folder.
# <case>|<the folder's name for the stop, from $work>
while IFS='|' read -r name form; do
  mkdir -m 755 "$work/$name"
  [ "$name" != link ] || ln -s "$work/$name" "$work/$name-link"
  start_stand_in "$work/$name"
  form="$(eval echo "$form")"
  out="$(cd "$work" && FG_DEMO_DIR="$form" timeout 25 "$here/scripts/demo" stop 2>&1)"
  status=$?
  what="stop through the name $form"
  check "$what ends with status 0 (it was $status: $out)" [ "$status" = 0 ]
  check "$what says the stand-in cloud is stopped (it said: $out)" grep -q "its stand-in cloud is stopped" <<<"$out"
  check "$what ends the stand-in" gone "$cloud"
  check "$what ends its broker" gone "$broker"
  check "$what removes its folder" [ ! -e "$dir" ]
done <<'CASES'
trailing-slash|$work/trailing-slash/
doubled-slash|$work//doubled-slash
dot-dot|$work/dot-dot/../dot-dot
relative|./relative
link|$work/link-link
CASES

report
