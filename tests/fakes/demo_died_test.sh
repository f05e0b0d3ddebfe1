#!/usr/bin/env bash
# scripts/demo with a daemon that fails, in one demo folder:
# - a daemon that dies at start (a local API port the daemon's configuration refuses): the script
#   says that the daemon died and why, does not start it again with plain processes, and leaves
#   nothing of that start running. The daemon ends while it reads its configuration, before it
#   listens on a port or makes a cgroup. Run again, the demo says when it replaces a group
#   deployed since, also one that keeps demo/group.json's Version, and only then, without
#   naming a file to deploy it again from (which one it was is not known). The start removes the
#   old server certificate and key from the write directory without following a link that the
#   functions' user put there: a folder of root's it leads to keeps files of the same names.
#   From then on the folder holds a tree 20,000 levels deep, which every later start and stop
#   in it judges.
# - a daemon stopped with SIGSTOP under a running demo: scripts/demo stop waits for the
#   launcher, which kills the daemon after 60 s and fails; the stop says so in one line and ends
#   with status 1, and afterwards nothing of that demo runs (the daemon, the processes its records
#   name, whatever ran in its containers' cgroups, its stand-in cloud) and its cgroups are gone.
# - the running demo is started and stopped through names of its folder other than its canonical
#   path (a trailing slash; "..", a doubled slash): the stop finds its daemon all the same;
# - a start writes demo.env as a new file renamed into place: a link of root's there is replaced,
#   and the file it led to stays as it was;
# - a start again in the folder of a running demo, with a local API port that something else
#   holds, is refused before it stops anything: that demo runs on, with the same daemon;
# - a demo whose folder is closed to the functions' user is laid out in the fallback folder
#   (FG_DEMO_FALLBACK_DIR), which the start makes (root's, mode 755) when it is missing and
#   takes as it is on the next start.
# It runs the demo's programs from build/, as the demo does, so it is skipped (status 77) for
# another build folder. Each wait is bounded so that the whole fits the test's time-out in CMake
# with room for the clean-up. Prints "N passed, N failed".
#   demo_died_test.sh BUILD-DIR
set -uo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
if [ "$(realpath "$1")" != "$(realpath "$here/build" 2>/dev/null)" ]; then
  echo "skipped: the demo runs the programs of $here/build, not of $1"
  exit 77
fi
work="$(mktemp -d)"
chmod 755 "$work"  # the demo folders must be reachable by the functions' user
demo="$work/demo"
mkdir -m 755 "$demo"
daemon=""
listener=""
closed="$work/closed/demo"
fallback="$work/fallback"
cleanup() {
  [ -z "$listener" ] || kill -KILL "$listener" 2>/dev/null
  [ -z "$daemon" ] || kill -CONT "$daemon" 2>/dev/null
  FG_DEMO_DIR="$demo" timeout 40 "$here/scripts/demo" stop >/dev/null 2>&1
  [ ! -d "$fallback" ] ||
    FG_DEMO_DIR="$closed" FG_DEMO_FALLBACK_DIR="$fallback" timeout 40 "$here/scripts/demo" stop >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
. "$here/tests/fakes/demo_test_checks.sh"

# A daemon that dies at start.
out="$(FG_DEMO_DIR="$demo" FG_DEMO_PORT=70000 timeout 90 "$here/scripts/demo" 2>&1)"
status=$?
check "the demo ends with status 1 (it was $status)" [ "$status" = 1 ]
check "it says the daemon died at start" \
  grep -qF 'demo: the daemon died at start (ferngated: "The Ferngate daemon process with [pid = ' <<<"$out"
check "it quotes why" grep -q 'died.*why: .*invalid daemon port 70000' <<<"$out"
check "it does not start the daemon again with plain processes" \
  bash -c '! grep -q "running it as a plain process" <<<"$1"' sh "$out"
check "nothing of that start runs" bash -c '! pgrep -f "^$1/" >/dev/null' sh "$demo"
check "its stand-in cloud is gone" bash -c '! pgrep -f "fg-fake-cloud $1/cloud-logs" >/dev/null' sh "$demo"
[ "$failed" = 0 ] || printf 'what the demo said:\n%s\n' "$out"

# Run again, the demo puts demo/group.json back in place of the group file and says when that
# replaces a group deployed since, also one that keeps demo/group.json's Version. (The daemon
# dies again: the group file is laid out before the daemon starts.) The start below, with no
# deployment since, must not say it.
replaced="the group deployed here since the last start"
/usr/bin/python3 - "$demo/write/deployment/group/group.json" <<'PY'
import json, sys
group = json.load(open(sys.argv[1]))
group["GroupDefinitions"]["Lumos"]["Content"][0]["DeploymentConfiguration"]["Timeout"] = 7
json.dump(group, open(sys.argv[1], "w"), indent=2)
PY
# The functions' user owns write/var/state; a link of its there leads to a folder of root's.
mkdir -p "$demo/write/var/state" "$work/roots-server"
chown 65534:65534 "$demo/write/var/state"
echo kept | tee "$work/roots-server/server.crt" >"$work/roots-server/server.key"
setpriv --reuid=65534 --regid=65534 --clear-groups ln -s "$work/roots-server" "$demo/write/var/state/server"
mkdir -m 755 "$demo/deep"
/usr/bin/python3 "$here/tests/fakes/deep_tree.py" "$demo/deep" 20000
out="$(FG_DEMO_DIR="$demo" FG_DEMO_PORT=70000 timeout 90 "$here/scripts/demo" 2>&1)"
check "after a deployment that keeps the Version, it says in one line that the group is replaced (it said: $out)" \
  bash -c '[ "$(grep -c "$2" <<<"$1")" = 1 ] && grep -q "$2 keeps demo/group.json.s version (demo-1) but differs from it; it is replaced by demo/group.json" <<<"$1"' \
  sh "$out" "$replaced"
check "it says how to deploy it again without naming a file it may not have come from (it said: $out)" \
  grep -qF "deploy it again with: FG_DEMO_DIR=$demo $here/scripts/demo deploy GROUP-FILE, GROUP-FILE being the file it was deployed from" \
  <<<"$out"
check "it removes no file through the link of the functions' user ($(ls "$work/roots-server" | tr '\n' ' '))" \
  test -f "$work/roots-server/server.crt" -a -f "$work/roots-server/server.key"
rm -f "$demo/write/var/state/server"

# A daemon stopped with SIGSTOP under a running demo, in the same folder. Its demo.env is a link
# of root's to a file of its own first: the start replaces the link, never writes through it.
hung="$demo"
echo untouched >"$work/env-target"
ln -sfn "$work/env-target" "$hung/demo.env"
out="$(FG_DEMO_DIR="$hung/" FG_DEMO_PORT="$(free_port)" FG_DEMO_DEVICE_PORT="$(free_port)" timeout 200 \
  "$here/scripts/demo" 2>&1)"
status=$?
check "a demo starts (status $status)" [ "$status" = 0 ]
check "with no deployment since the last start, it says no group is replaced" \
  bash -c '! grep -q "$2" <<<"$1"' sh "$out" "$replaced"
if [ "$status" != 0 ]; then
  printf 'what the demo said:\n%s\n' "$out"
  report
  exit
fi
daemon="$(cat "$hung/ferngated.pid")"
check "the start replaced the link demo.env" [ ! -L "$hung/demo.env" ]
check "by a file of its own" [ -f "$hung/demo.env" ]
check "and left the file it led to as it was ($(cat "$work/env-target"))" [ "$(cat "$work/env-target")" = untouched ]

# Started again with a local API port something else listens on: refused before anything is
# stopped.
busy="$(free_port)"
/usr/bin/python3 -c 'import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(); time.sleep(600)' "$busy" &
listener=$!
for _ in $(seq 1 100); do
  [ -n "$(ss -Hltn "sport = :$busy")" ] && break
  sleep 0.1
done
out="$(FG_DEMO_DIR="$hung" FG_DEMO_PORT="$busy" timeout 90 "$here/scripts/demo" 2>&1)"
status=$?
kill -KILL "$listener" 2>/dev/null
wait "$listener" 2>/dev/null
listener=""
check "a start with a port in use ends with status 1 (it was $status)" [ "$status" = 1 ]
check "it names the port (it said: $out)" grep -qxF "demo: port $busy (the local API) is in use; choose another with FG_DEMO_PORT" <<<"$out"
check "it stops nothing (it said: $out)" bash -c '! grep -q "stopping" <<<"$1"' sh "$out"
check "the demo's daemon runs on" kill -0 "$daemon"
check "as the demo's daemon ($(cat "$hung/ferngated.pid"))" [ "$(cat "$hung/ferngated.pid" 2>/dev/null)" = "$daemon" ]
# What runs of that demo, a process a line: "<pid> <its command line>". Its daemon and the
# programs started from its folder, the processes its worker records name, and those in the
# cgroups its containers' state lists.
cgroups="$(find "$hung/write" -path '*/var/worker/container/*/cgroups' -type f -exec cat {} + 2>/dev/null)"
command_of() { { tr '\0' ' ' <"/proc/$1/cmdline"; } 2>/dev/null; }
demo_processes() {
  local pid dir
  {
    echo "$daemon"
    pgrep -f "^$hung/"
    find "$hung/write" -path '*/var/worker/processes/*' -type f -exec /usr/bin/python3 -c \
      'import json, sys; [print(json.load(open(f))["pid"]) for f in sys.argv[1:]]' {} +
    for dir in $cgroups; do cat "$dir/cgroup.procs" 2>/dev/null; done
  } | sort -un | while read -r pid; do
    [ -n "$(command_of "$pid")" ] && printf '%s %s\n' "$pid" "$(command_of "$pid")"
  done
}
before="$(demo_processes)"
if grep -q "the subscriber in a container" <<<"$out"; then
  check "the subscriber runs in a container of that demo ($(tr '\n' ';' <<<"$before"))" \
    grep -q '/lumo/subscriber\.sh' <<<"$(for dir in $cgroups; do cat "$dir/cgroup.procs"; done |
      while read -r pid; do command_of "$pid"; echo; done)"
else
  echo "note: this host runs the demo's functions as plain processes; the stop is checked without a container"
fi

kill -STOP "$daemon"
stop_out="$(FG_DEMO_DIR="$hung/..//demo" timeout 120 "$here/scripts/demo" stop 2>"$work/stop.err")"
status=$?
stop_err="$(cat "$work/stop.err")"
check "stop ends with status 1 (it was $status)" [ "$status" = 1 ]
check "it says in one line that ferngated stop failed, and why (it said: $stop_err)" \
  bash -c '[ "$(wc -l <<<"$1")" = 1 ] && grep -q "^demo: .*ferngated stop failed (\"Process with pid $2 still alive after timeout of [^ ]*. Forced kill process, exiting with failure.\")" <<<"$1"' \
  sh "$stop_err" "$daemon"
check "it does not say the demo stopped (it said: $stop_out)" bash -c '! grep -q "demo: stopped" <<<"$1"' sh "$stop_out"
# A process still runs when its pid runs the same command line as before.
while read -r pid command; do
  check "process $pid ($command) has ended" [ "$(command_of "$pid")" != "$command " ]
done <<<"$before"
for dir in $cgroups; do
  check "cgroup $dir is gone" [ ! -e "$dir" ]
done
check "its stand-in cloud is gone" bash -c '! pgrep -f "fg-fake-cloud $1/cloud-logs" >/dev/null' sh "$hung"
check "so is the stand-in's folder" bash -c '[ -z "$(ls -A "$1/cloud-tmp")" ]' sh "$hung"
daemon=""

# A demo whose folder is closed to the functions' user, started twice (its daemon dies at start
# again: what counts is where the demo is laid out): the first start makes the fallback folder,
# the second takes it as it is.
mkdir -p -m 700 "$work/closed"
for run in makes takes; do
  out="$(FG_DEMO_DIR="$closed" FG_DEMO_FALLBACK_DIR="$fallback" FG_DEMO_PORT=70000 timeout 90 "$here/scripts/demo" 2>&1)"
  check "a start from a closed folder $run the fallback folder (it said: $out)" \
    grep -qxF "demo: $closed is not reachable by the functions' user (nobody); using $fallback" <<<"$out"
  check "and lays out the demo there" [ -f "$fallback/root/config/config.json" ]
  check "which is root's, with mode 755 ($(stat -c '%U %a' "$fallback"))" [ "$(stat -c '%u %a' "$fallback")" = "0 755" ]
done

report
