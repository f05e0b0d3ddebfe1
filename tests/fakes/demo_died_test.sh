#!/usr/bin/env bash
# scripts/demo with a daemon that dies at start (a local API port the daemon's configuration
# refuses): the script says that the daemon died and why, does not start it again with plain
# processes, and leaves nothing of that start running. It runs the demo's programs from build/,
# as the demo does, so it is skipped (status 77) for another build folder. The daemon ends while
# it reads its configuration, before it listens on a port or makes a cgroup. Prints "N passed,
# N failed".
#   demo_died_test.sh BUILD-DIR
set -uo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
if [ "$(realpath "$1")" != "$(realpath "$here/build" 2>/dev/null)" ]; then
  echo "skipped: the demo runs the programs of $here/build, not of $1"
  exit 77
fi
work="$(mktemp -d)"
chmod 755 "$work"  # the demo folder must be reachable by the functions' user
trap 'FG_DEMO_DIR="$work" "$here/scripts/demo" stop >/dev/null 2>&1; rm -rf "$work"' EXIT
. "$here/tests/fakes/demo_test_checks.sh"

out="$(FG_DEMO_DIR="$work" FG_DEMO_PORT=70000 timeout 300 "$here/scripts/demo" 2>&1)"
status=$?
check "the demo ends with status 1 (it was $status)" [ "$status" = 1 ]
check "it says the daemon died at start" \
  grep -qF 'demo: the daemon died at start (ferngated: "The Ferngate daemon process with [pid = ' <<<"$out"
check "it quotes why" grep -q 'died.*why: .*invalid daemon port 70000' <<<"$out"
check "it does not start the daemon again with plain processes" \
  bash -c '! grep -q "running it as a plain process" <<<"$1"' sh "$out"
check "nothing of that start runs" bash -c '! pgrep -f "^$1/" >/dev/null' sh "$work"
check "its stand-in cloud is gone" bash -c '! pgrep -f "fg-fake-cloud $1/cloud-logs" >/dev/null' sh "$work"
[ "$failed" = 0 ] || printf 'what the demo said:\n%s\n' "$out"

report
