#!/usr/bin/env bash
# The demo's folders: root runs what the demo lays out in them and sources their demo.env.
# The demo's own folder (FG_DEMO_DIR), once the functions' user can pass through it:
# - one of root's that its group may write (the functions' group among them), one of nobody's,
#   and one of root's that every user may write are each refused by scripts/demo, scripts/demo
#   stop and scripts/demo deploy, with one line that names the folder and why, and nothing is
#   written into them;
# - one of root's with mode 755 is taken: stop and deploy look for the demo there.
# The fallback folder (FG_DEMO_FALLBACK_DIR, here below a sticky folder every user may
# write, as /var/tmp is), used when the demo's own folder is closed to the functions' user:
# - one made by nobody, a symbolic link to a folder of root's, and one of root's that its group
#   may write are each refused by scripts/demo, scripts/demo stop and scripts/demo deploy, with
#   one line that names the folder and why, and nothing is written into them;
# - one of root's with mode 755 is taken: stop and deploy look for the demo there.
# (scripts/demo taking it, and making a missing one, is in demo_died_test.sh: it starts a demo.)
# Prints "N passed, N failed".
set -uo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
. "$here/tests/fakes/demo_test_checks.sh"
chmod 755 "$work"
mkdir -m 1777 "$work/tmp"
mkdir -m 700 "$work/closed"
closed="$work/closed/demo"
mkdir "$closed"

# <demo folder> <fallback folder> <command...>: scripts/demo, its output (both streams) in out
# and its status in status. Should a start get past the checks of its folders, its daemon dies
# at its start (a port it refuses) and the start stops what it started.
demo_in() {
  local folder="$1" fallback="$2"
  shift 2
  out="$(FG_DEMO_DIR="$folder" FG_DEMO_FALLBACK_DIR="$fallback" FG_DEMO_PORT=70000 timeout 60 \
    "$here/scripts/demo" "$@" 2>&1)"
  status=$?
}
# <fallback folder> <command...>: the same from the closed folder.
demo() { demo_in "$closed" "$@"; }
# <output> <fallback folder> <why>: the one line of a refusal.
refused() {
  [ "$(wc -l <<<"$1")" = 1 ] &&
    grep -qF "$closed is closed to the functions' user (nobody), and the fallback folder $2 is $3: " <<<"$1" &&
    grep -qF "remove it, or choose with FG_DEMO_DIR" <<<"$1"
}
empty() { [ -d "$1" ] && [ -z "$(ls -A "$1")" ]; }

# <case>|<how the folder is made, as root, in $f>|<why it is refused>|<the folder it leads to>
while IFS='|' read -r name make why target; do
  f="$work/tmp/$name"
  eval "$make"
  target="$(eval echo "$target")"
  for command in start stop deploy; do
    demo "$f" "$command"
    what="scripts/demo $command with a fallback folder $name"
    check "$what ends with status 1 (it was $status)" [ "$status" = 1 ]
    check "$what says so in one line naming it and why (it said: $out)" refused "$out" "$f" "$why"
    check "$what writes nothing into it ($(ls -A "$target" | tr '\n' ' '))" empty "$target"
  done
  [ "$name" != link ] || check "the link stays a link" [ -L "$f" ]
done <<'CASES'
by-nobody|setpriv --reuid=65534 --regid=65534 --clear-groups mkdir -m 755 "$f"|owned by nobody|$f
link|mkdir -m 755 "$work/tmp/roots" && ln -s "$work/tmp/roots" "$f"|a symbolic link|$work/tmp/roots
group-writable|mkdir -m 775 "$f"|writable by others than root (mode 775)|$f
CASES

# A folder of root's that no one else may write: stop and deploy look for the demo in it.
f="$work/tmp/roots-own"
mkdir -m 755 "$f"
demo "$f" stop
check "stop looks for the demo in root's own fallback folder (status $status: $out)" \
  grep -qxF "demo: nothing was running in $f" <<<"$out"
demo "$f" deploy
check "deploy looks for the demo in root's own fallback folder (status $status: $out)" \
  grep -qF "demo: no demo runs in $f; start it with" <<<"$out"
check "neither writes into it" empty "$f"

# The demo's own folder, below one of root's that the functions' user can pass through.
mkdir -m 755 "$work/own"
# <output> <folder> <why>: the one line of a refusal.
refused_own() {
  [ "$(wc -l <<<"$1")" = 1 ] && grep -qF "demo: the demo folder $2 is $3: " <<<"$1" &&
    grep -qF "or choose another with FG_DEMO_DIR" <<<"$1"
}
# <case>|<how the folder is made, as root, in $f>|<why it is refused>
while IFS='|' read -r name make why; do
  f="$work/own/$name"
  eval "$make"
  for command in start stop deploy; do
    demo_in "$f" "$work/tmp/unused" "$command"
    what="scripts/demo $command in a folder $name"
    check "$what ends with status 1 (it was $status)" [ "$status" = 1 ]
    check "$what says so in one line naming it and why (it said: $out)" refused_own "$out" "$f" "$why"
    check "$what writes nothing into it ($(ls -A "$f" | tr '\n' ' '))" empty "$f"
  done
done <<'CASES'
group-writable|mkdir -m 775 "$f" && chgrp 65534 "$f"|writable by others than root (mode 775)
by-nobody|mkdir -m 755 "$f" && chown 65534:65534 "$f"|owned by nobody
other-writable|mkdir "$f" && chmod 757 "$f"|writable by others than root (mode 757)
CASES
check "no fallback folder was made for them" [ ! -e "$work/tmp/unused" ]

# A folder of root's that no one else may write: stop and deploy look for the demo in it.
f="$work/own/roots-own"
mkdir -m 755 "$f"
demo_in "$f" "$work/tmp/unused" stop
check "stop looks for the demo in root's own folder (status $status: $out)" \
  grep -qxF "demo: nothing was running in $f" <<<"$out"
demo_in "$f" "$work/tmp/unused" deploy
check "deploy looks for the demo in root's own folder (status $status: $out)" \
  grep -qF "demo: no demo runs in $f; start it with" <<<"$out"
check "neither writes into it" empty "$f"

report
