#!/usr/bin/env bash
# The demo's folders: root runs what the demo lays out in them and sources their demo.env, so
# no one but root may be able to change the folder, the folders above it, a link on the way or
# what is in it. nobody is the other user throughout (the functions' user).
# The demo's own folder (FG_DEMO_DIR), once the functions' user can pass through it:
# - one of root's that its group may write (the functions' group among them), one of nobody's,
#   and one of root's that every user may write are each refused by scripts/demo, scripts/demo
#   stop and scripts/demo deploy, with one line that names the folder and why, and nothing is
#   written into them;
# - so is one reached through a link of nobody's, one below a folder nobody may write or owns,
#   one whose default access list, or whose parent's, lets nobody write, one holding a demo.env
#   of nobody's or a link of nobody's as its demo.env, and one whose top folder alone was given
#   back to root while what is in it stays nobody's; a missing one below a folder nobody may
#   write is refused before it is made. The advice tells root to change or remove only a folder
#   that holds a demo (a shared sticky folder, one that holds another's files, or a folder above
#   gets none); once what is at fault is mended, stop takes the folder;
# - a folder of nobody's, which an agent of nobody's removes once the script's reachability test
#   of it has ended and makes again, its own, a moment later, with a program of its own where the
#   script lays out the launcher: refused, and nothing of nobody's runs as root;
# - a name with a character the demo does not carry (", \, a newline, |) is refused in one line;
# - while another start or stop holds the folder's lock, a start and a stop each say so and end
#   with status 1, writing nothing;
# - one of root's with mode 755 is taken: stop and deploy look for the demo there.
# The fallback folder (FG_DEMO_FALLBACK_DIR, here below a sticky folder every user may
# write, as /var/tmp is), used when the demo's own folder is closed to the functions' user:
# - one made by nobody, a symbolic link to a folder of root's, and one of root's that its group
#   may write are each refused by scripts/demo, scripts/demo stop and scripts/demo deploy, with
#   one line that names the folder and why, and nothing is written into them;
# - one of root's with mode 755 is taken: stop and deploy look for the demo there.
# (scripts/demo taking it, and making a missing one, is in demo_died_test.sh: it starts a demo.)
# Its folders are made below BUILD-DIR (a folder of root's with mode 755 that no one else may
# write, as is every folder above it), and removed. Prints "N passed, N failed".
#   demo_folders_test.sh BUILD-DIR
set -uo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d "$(realpath "$1")/demo-folders.XXXXXX")" || exit 1
agent=""
trap '[ -z "$agent" ] || { kill -KILL "$agent"; wait "$agent"; } 2>/dev/null; rm -rf "$work"' EXIT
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
    grep -qF "choose with FG_DEMO_DIR a folder the functions' user can pass through" <<<"$1"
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
    grep -qF "choose another with FG_DEMO_DIR" <<<"$1"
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

# Folders where nobody could change what root runs or sources, though the folder itself is root's
# with mode 755 (or was given back to root): each is refused, writing nothing anywhere below
# $work/own, and once the refusal's advice is followed, the folder it names is taken.
# <case>|<how it is made, as root, in $f>|<why it is refused>|<the advice the line holds>|
# <what is done after it (empty: the advice itself)>|<the folder then taken>
snapshot() { find "$work/own" -printf '%p %u %m %y %l\n' | sort; getfacl -Rp "$work/own" 2>/dev/null; }
# <case>|<how it is made, as root, in $f>|<why it is refused>|<the advice the line holds, none
# when empty>|<what is done then>|<the folder then taken>; $own is the advice for a demo's folder.
# <output> <advice>: the advice the refusal gives.
advises() {
  if [ -n "$2" ]; then grep -qF "; $2, or choose another" <<<"$1"; else grep -qF "can change; choose another" <<<"$1"; fi
}
while IFS='|' read -r name make why advice after taken; do
  f="$work/own/$name/demo"
  own="chown -R root:root $f && chmod -R go-w $f && setfacl -R -b $f"
  mkdir -m 755 "$work/own/$name"
  eval "$make"
  why="$(eval echo "\"$why\"")" advice="$(eval echo "\"$advice\"")" after="$(eval echo "\"$after\"")"
  taken="$(eval echo "$taken")"
  for command in start stop deploy; do
    before="$(snapshot)"
    demo_in "$f" "$work/tmp/unused" "$command"
    what="scripts/demo $command in a folder $name"
    check "$what ends with status 1 (it was $status)" [ "$status" = 1 ]
    check "$what says so in one line naming it and why (it said: $out)" refused_own "$out" "$f" "$why"
    check "$what advises: ${advice:-nothing but another folder} (it said: $out)" advises "$out" "$advice"
    check "$what writes nothing" [ "$before" = "$(snapshot)" ]
  done
  eval "$after"
  demo_in "$taken" "$work/tmp/unused" stop
  check "after \"$after\", stop takes $taken (status $status: $out)" \
    grep -qxF "demo: nothing was running in $taken" <<<"$out"
done <<'CASES'
link-of-nobodys|mkdir -m 755 "$f.real" && ln -s "$f.real" "$f" && chown -h 65534:65534 "$f"|reached through the symbolic link $f, which is owned by nobody|name the folder it leads to (FG_DEMO_DIR=$f.real)|:|$f.real
parent-nobody-may-write|chmod 757 "${f%/*}" && mkdir -m 755 "$f"|below ${f%/*}, which is writable by others than root (mode 757, no sticky bit)||chmod +t ${f%/*}|$f
parent-of-nobodys|chown 65534:65534 "${f%/*}" && mkdir -m 755 "$f"|below ${f%/*}, which is owned by nobody||chown root ${f%/*}|$f
missing-below-one-nobody-may-write|chmod 777 "${f%/*}"|below ${f%/*}, which is writable by others than root (mode 777, no sticky bit)||chmod go-w ${f%/*} && mkdir -m 755 $f|$f
default-acl|mkdir -m 755 "$f" && setfacl -d -m u:nobody:rwx "$f" && echo "x=1" >"$f/demo.env"|writable by others than root through its access list (default:user:nobody)|make all of it root's alone ($own) or remove it (rm -rf $f)|$own|$f
parent-default-acl|setfacl -d -m u:nobody:rwx "${f%/*}" && mkdir -m 755 "$f" && setfacl -b "$f"|below ${f%/*}, which is writable by others than root through its access list (default:user:nobody)||setfacl -b ${f%/*}|$f
shared-sticky|mkdir -m 1777 "$f" && echo notes >"$f/notes"|writable by others than root (mode 1777)||chmod 755 $f|$f
holding-anothers-files|mkdir -m 755 "$f" && echo notes >"$f/notes" && chown 65534 "$f/notes"|holding notes, which is owned by nobody||chown root $f/notes|$f
demo-env-of-nobodys|mkdir -m 755 "$f" && echo "x=1" >"$f/demo.env" && chown 65534:65534 "$f/demo.env"|holding demo.env, which is owned by nobody|make all of it root's alone ($own) or remove it (rm -rf $f)|$own|$f
demo-env-a-link-of-nobodys|mkdir -m 755 "$f" && ln -s /etc/hostname "$f/demo.env" && chown -h 65534:65534 "$f/demo.env"|holding demo.env, which is a symbolic link owned by nobody|make all of it root's alone ($own) or remove it (rm -rf $f)|$own|$f
top-given-back-to-root|mkdir -m 755 "$f" && mkdir -p "$f/root/fgc/packages/1.11.6/bin" && echo "x=1" >"$f/demo.env" && chown -R 65534:65534 "$f" && chown root:root "$f" && chmod 755 "$f"|holding root, which is owned by nobody|make all of it root's alone ($own) or remove it (rm -rf $f)|$own|$f
CASES

# Names the demo cannot write into its files as they are: each refused in one line, for every
# command, before anything is written. The folders are root's, with mode 755.
while IFS= read -r name; do
  name="$(printf "$name")"
  f="$work/own/$name"
  mkdir -m 755 "$f"
  for command in start stop deploy; do
    demo_in "$f" "$work/tmp/unused" "$command"
    what="scripts/demo $command in a folder named $(printf '%q' "$name")"
    check "$what ends with status 1 (it was $status)" [ "$status" = 1 ]
    check "$what says in one line that the name holds a character it does not carry (it said: $out)" \
      bash -c '[ "$(wc -l <<<"$1")" = 1 ] && grep -qF "demo: the demo folder $(printf "%q" "$2") has a character in its name that the demo does not carry" <<<"$1"' \
      sh "$out" "$f"
    check "$what writes nothing into it ($(ls -A "$f" | tr '\n' ' '))" empty "$f"
  done
done <<'CASES'
quote"d
back\\slash
new\nline
pi|pe
CASES

# A folder of nobody's in a folder every user may write, as /var/tmp is, and an agent of
# nobody's that waits for the script's reachability test of it (run as nobody: test -x), then
# removes the folder and makes it again, its own, with the core package's folders in it; it puts
# a program of its own in place of the launcher each time one appears there. Should root run it,
# it writes who it ran as.
# The agent: <folder> <the file where a program it put in place writes who it ran as>.
race_agent="$work/race-agent.py"
cat >"$race_agent" <<'PY'
import os, sys, time
folder, ran_as = sys.argv[1:3]
deadline = time.monotonic() + 100
probe = [b"test", b"-x", os.fsencode(folder)]


# Only processes started since: a scan of those is quick enough to see the test, which lasts
# a few milliseconds.
before = set(os.listdir("/proc"))


def probing():
    """The pid of a reachability test of the folder (setpriv ... test -x FOLDER), if one runs."""
    for pid in os.listdir("/proc"):
        if pid.isdigit() and pid not in before:
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    if f.read().split(b"\0")[:-1][-3:] == probe:
                        return pid
            except OSError:
                pass
    return None


pid = None
while pid is None and time.monotonic() < deadline:
    pid = probing()
if pid is None:
    sys.exit(0)
while os.path.exists("/proc/" + pid) and time.monotonic() < deadline:
    time.sleep(0.001)
os.rmdir(folder)
time.sleep(0.15)  # the attacker's pause: the script's next look finds no folder
os.mkdir(folder, 0o755)
core = os.path.join(folder, "root/fgc/packages/1.11.6")
os.makedirs(core)
program = b"#!/bin/sh\nid >>%s\n" % os.fsencode(ran_as)
launcher = os.path.join(core, "ferngated")
while time.monotonic() < deadline:
    try:
        if os.lstat(launcher).st_uid != os.getuid():
            with open(core + "/.agent", "wb") as f:
                f.write(program)
            os.chmod(core + "/.agent", 0o755)
            os.rename(core + "/.agent", launcher)
    except OSError:
        pass
    time.sleep(0.005)
PY
# A few tries, each with a new folder and agent; the first one that lets the agent in ends them.
for try in 1 2 3; do
  race="$work/tmp/race-$try" ran_as="$work/tmp/agent-$try/ran-as"
  setpriv --reuid=65534 --regid=65534 --clear-groups mkdir -m 755 "$race" "${ran_as%/*}"
  setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 "$race_agent" "$race" "$ran_as" &
  agent=$!
  demo_in "$race" "$work/tmp/unused" start
  kill -KILL "$agent" 2>/dev/null
  wait "$agent" 2>/dev/null
  agent=""
  failed_before="$failed"
  what="scripts/demo start in a folder of nobody's that nobody's agent swaps (try $try)"
  check "$what ends with status 1 (it was $status)" [ "$status" = 1 ]
  check "$what refuses it as nobody's, in one line (it said: $out)" refused_own "$out" "$race" "owned by nobody"
  check "nothing of nobody's ran as root ($(cat "$ran_as" 2>/dev/null))" [ ! -e "$ran_as" ]
  check "nothing of root's was written into nobody's folder ($(find "$race" ! -user nobody 2>/dev/null | tr '\n' ' '))" \
    [ -z "$(find "$race" ! -user nobody 2>/dev/null)" ]
  [ "$failed" = "$failed_before" ] || break
done

# One start or stop at a time in a folder: while another holds its lock, each says so.
f="$work/own/locked"
mkdir -m 755 "$f"
for command in start stop; do
  out="$(flock "$f" env FG_DEMO_DIR="$f" FG_DEMO_PORT=70000 timeout 60 "$here/scripts/demo" "$command" 2>&1)"
  status=$?
  what="scripts/demo $command while another start or stop runs in the folder"
  check "$what ends with status 1 (it was $status)" [ "$status" = 1 ]
  check "$what says so in one line (it said: $out)" \
    grep -qxF "demo: another scripts/demo start or stop runs in $f; try again once it has ended" <<<"$out"
  check "$what writes nothing ($(ls -A "$f" | tr '\n' ' '))" empty "$f"
done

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
