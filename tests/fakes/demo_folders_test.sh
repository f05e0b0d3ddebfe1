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
#   back to root while what is in it stays nobody's, one holding a group file of nobody's, one
#   that nobody made and filled as a demo's (demo.env, ferngated.pid, the daemon's program) and
#   one reached through nobody's link to a folder of nobody's; a missing one below a folder
#   nobody may write is refused before it is made. The advice tells root to change or remove
#   only a folder that holds a demo and all of whose judged entries are root's (a shared sticky
#   folder, one that holds another's files, a folder above, or a link's target that is not
#   root's gets none); once what is at fault is mended, stop takes the folder;
# - a folder of nobody's, which an agent of nobody's removes once the script's reachability test
#   of it has ended and makes again, its own, a moment later, with a program of its own where the
#   script lays out the launcher: refused, and nothing of nobody's runs as root;
# - a name with a character the demo does not carry (", \, a newline, |) is refused in one line,
#   and so is one whose canonical path is longer than the daemon's socket below it allows (76
#   bytes), before any level of it is made; one of 76 bytes is taken;
# - a folder holding a tree 20,000 levels deep is judged (stop and deploy look for the demo
#   there) with few descriptors, and one of nobody's at its bottom is refused in one line;
# - while another start or stop holds the folder's lock, a start and a stop each say so and end
#   with status 1, writing nothing;
# - one of root's with mode 755 is taken: stop and deploy look for the demo there.
# The fallback folder (FG_DEMO_FALLBACK_DIR, here below a sticky folder every user may
# write, as /var/tmp is), used when the demo's own folder is closed to the functions' user:
# - one made by nobody, a symbolic link to a folder of root's, and one of root's that its group
#   may write are each refused by scripts/demo, scripts/demo stop and scripts/demo deploy, with
#   one line that names the folder and why, and nothing is written into them; so is one that
#   nobody made and filled as a demo's, with no advice to change it;
# - one of root's with mode 755 is taken: stop and deploy look for the demo there.
# (scripts/demo taking it, and making a missing one, is in demo_died_test.sh: it starts a demo.)
# Other demos, as scripts/demo stop names them when none runs in its folder: processes that name
# themselves after a demo's daemon in folders whose pid file is a FIFO, a link to /dev/urandom,
# or names them, in a folder named with escape codes and in one of nobody's; only the folder of
# root's whose pid file names its daemon is named, the stop ends at once, in bounded memory, and
# prints no control character.
# scripts/demo-folder itself: --same-as refuses a folder other than the locked one; a name, or a
# link's target, with a character the demo does not carry is refused; remove, read and size
# follow no link on the way; --make makes each level root's with mode 755 whatever the umask; a
# link that vanishes before it is read, or any other failing call, ends in one line of refusal.
# It runs in a pid and mount namespace of its own, its folders in a file system of its own over
# /tmp there (short names, whatever the checkout's): no demo elsewhere sees its agents' folders or
# meets its processes, none outlives it, and it sees no other demo. Prints "N passed, N failed".
#   demo_folders_test.sh BUILD-DIR (unused: nothing is made there)
set -uo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
if [ "${FG_DEMO_FOLDERS_NS:-}" != 1 ]; then
  exec env FG_DEMO_FOLDERS_NS=1 unshare --mount --propagation private --pid --fork --mount-proc --kill-child "$0" "$@"
fi
mount -t tmpfs -o mode=1777 demo-folders /tmp || exit 1
# A name no folder outside has: a process named after one of these folders names nothing there.
work="$(mktemp -d /tmp/demo-folders.XXXXXX)" || exit 1
chmod 755 "$work"
agent=""
trap '[ -z "$agent" ] || { kill -KILL "$agent"; wait "$agent"; } 2>/dev/null' EXIT
. "$here/tests/fakes/demo_test_checks.sh"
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

# A fallback folder that nobody made and filled as a demo's: no advice but another folder.
refused_plainly() { refused "$@" && grep -qF "root can change; choose with FG_DEMO_DIR" <<<"$1"; }
f="$work/tmp/filled-by-nobody"
setpriv --reuid=65534 --regid=65534 --clear-groups sh -c 'mkdir -m 755 "$1" && mkdir -p "$1/root/fgc/packages/1.11.6/bin" &&
  echo x=1 >"$1/demo.env" && echo 1 >"$1/ferngated.pid"' sh "$f"
for command in start stop deploy; do
  demo "$f" "$command"
  what="scripts/demo $command with a fallback folder that nobody made and filled"
  check "$what ends with status 1 (it was $status)" [ "$status" = 1 ]
  check "$what refuses it in one line with no advice to change it (it said: $out)" \
    refused_plainly "$out" "$f" "owned by nobody"
done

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
demo-env-of-nobodys|mkdir -m 755 "$f" && echo "x=1" >"$f/demo.env" && chown 65534:65534 "$f/demo.env"|holding demo.env, which is owned by nobody||rm $f/demo.env|$f
demo-env-a-link-of-nobodys|mkdir -m 755 "$f" && ln -s /etc/hostname "$f/demo.env" && chown -h 65534:65534 "$f/demo.env"|holding demo.env, which is a symbolic link owned by nobody||rm $f/demo.env|$f
top-given-back-to-root|mkdir -m 755 "$f" && mkdir -p "$f/root/fgc/packages/1.11.6/bin" && echo "x=1" >"$f/demo.env" && chown -R 65534:65534 "$f" && chown root:root "$f" && chmod 755 "$f"|holding root, which is owned by nobody||rm -r $f/root $f/demo.env|$f
group-file-of-nobodys|mkdir -m 755 "$f" && echo "x=1" >"$f/demo.env" && mkdir -p "$f/write/deployment/group" && echo "{}" >"$f/write/deployment/group/group.json" && chown 65534 "$f/write/deployment/group/group.json"|holding write/deployment/group/group.json, which is owned by nobody||rm $f/write/deployment/group/group.json|$f
group-file-others-may-write|mkdir -m 755 "$f" && echo "x=1" >"$f/demo.env" && mkdir -p "$f/write/deployment/group" && echo "{}" >"$f/write/deployment/group/group.json" && chmod 666 "$f/write/deployment/group/group.json"|holding write/deployment/group/group.json, which is writable by others than root (mode 666)|make all of it root's alone ($own) or remove it (rm -rf $f)|$own|$f
filled-by-nobody|chmod 1777 "${f%/*}" && setpriv --reuid=65534 --regid=65534 --clear-groups sh -c 'mkdir -m 755 "$1" && mkdir -p "$1/root/fgc/packages/1.11.6/bin" && echo x=1 >"$1/demo.env" && echo 1 >"$1/ferngated.pid" && printf "#!/bin/sh\\nid\\n" >"$1/root/fgc/packages/1.11.6/bin/daemon" && chmod 755 "$1/root/fgc/packages/1.11.6/bin/daemon"' sh "$f"|owned by nobody||rm -r $f && mkdir -m 755 $f|$f
link-of-nobodys-to-nobodys|chmod 1777 "${f%/*}" && setpriv --reuid=65534 --regid=65534 --clear-groups sh -c 'mkdir -m 755 "$1.real" && echo x=1 >"$1.real/demo.env" && ln -s "$1.real" "$1"' sh "$f"|reached through the symbolic link $f, which is owned by nobody||rm $f && mkdir -m 755 $f|$f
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

# Names too long for the daemon's socket below them (write/socket/ferngate_ipc.sock must fit the
# system's 108 bytes, its end included, so the canonical path takes at most 76): refused in one
# line before any level is made, also when a short link of root's leads there; 76 bytes are taken.
long_name() {  # <start> <length>
  local f="$1"
  while [ "${#f}" -lt "$2" ]; do f="${f}l"; done
  printf '%s' "$f"
}
refused_long() {  # <output> <folder> <its canonical path>
  [ "$(wc -l <<<"$1")" = 1 ] &&
    grep -qF "demo: the demo folder $2 is too long a name for the daemon's socket in it ($3/write/socket/ferngate_ipc.sock would be 108 bytes" <<<"$1" &&
    grep -qF "the demo takes a folder whose canonical path is at most 76 bytes; choose another with FG_DEMO_DIR" <<<"$1"
}
f="$(long_name "$work/own/long/" 77)"
for command in start stop deploy; do
  demo_in "$f" "$work/tmp/unused" "$command"
  what="scripts/demo $command in a missing folder of 77 bytes"
  check "$what ends with status 1 (it was $status)" [ "$status" = 1 ]
  check "$what says in one line that its name is too long (it said: $out)" refused_long "$out" "$f" "$f"
  check "$what makes none of its levels" [ ! -e "$work/own/long" ]
done
mkdir -m 755 "$work/own/long"
mkdir -m 755 "$f"
ln -s "$f" "$work/own/to-long"
demo_in "$work/own/to-long" "$work/tmp/unused" stop
check "scripts/demo stop through a short link to a folder of 77 bytes refuses it in one line (status $status: $out)" \
  refused_long "$out" "$work/own/to-long" "$f"
f="$(long_name "$work/own/long/" 76)"
mkdir -m 755 "$f"
demo_in "$f" "$work/tmp/unused" stop
check "scripts/demo stop takes a folder of 76 bytes (status $status: $out)" \
  grep -qxF "demo: nothing was running in $f" <<<"$out"

# A tree 20,000 levels deep in a demo's folder, made a level at a time below one descriptor.
deep_tree() {  # <folder> [owner of the file at its bottom]
  /usr/bin/python3 "$here/tests/fakes/deep_tree.py" "$1" 20000 --file "${@:2}"
}
f="$work/deep"
mkdir -m 755 "$f"
deep_tree "$f"
demo_in "$f" "$work/tmp/unused" stop
check "scripts/demo stop looks for the demo in a folder holding a tree 20,000 deep (status $status: $out)" \
  grep -qxF "demo: nothing was running in $f" <<<"$out"
demo_in "$f" "$work/tmp/unused" deploy
check "so does deploy (status $status: $out)" grep -qF "demo: no demo runs in $f; start it with" <<<"$out"
check "scripts/demo-folder judges it with 16 descriptors at most" \
  bash -c 'ulimit -n 16 && [ "$(/usr/bin/python3 "$1" check "$2")" = "ok	$2" ]' sh "$here/scripts/demo-folder" "$f"
f="$work/deep-of-nobodys"
mkdir -m 755 "$f"
deep_tree "$f" 65534
demo_in "$f" "$work/tmp/unused" stop
check "scripts/demo stop refuses a folder with a file of nobody's 20,000 levels deep, in one short line (status $status: $out)" \
  bash -c '[ "$(wc -l <<<"$1")" = 1 ] && [ "${#1}" -lt 1000 ] && grep -qF "demo: the demo folder $2 is holding d/d/d/" <<<"$1" &&
    grep -qF "/d/d/f, which is owned by nobody: " <<<"$1"' sh "$out" "$f"

# scripts/demo-folder on its own. <arguments...>: its output in out, its status in status.
tool="$here/scripts/demo-folder"
folder() {
  out="$(/usr/bin/python3 "$tool" "$@" 2>&1)"
  status=$?
}
# --same-as: the folder judged must be the one open on the descriptor (the lock).
mkdir -m 755 "$work/own/lock-a" "$work/own/lock-b"
folder check "$work/own/lock-a" --same-as 9 9<"$work/own/lock-b"
check "check --same-as refuses a folder that is not the locked one (status $status: $out)" \
  [ "$status:$out" = "3:replaced by another folder while the demo took its lock	" ]
folder check "$work/own/lock-a" --same-as 9 9<"$work/own/lock-a"
check "check --same-as takes the locked one (status $status: $out)" [ "$status:$out" = "0:ok	$work/own/lock-a" ]
# A name the demo does not carry, given or reached through a link of root's.
mkdir -m 755 "$work/own/odd|name"
ln -s "$work/own/odd|name" "$work/own/to-odd"
folder check "$work/own/odd|name"
check "check refuses a name with a character the demo does not carry (status $status: $out)" \
  [ "$status:${out%%(*}" = "3:named with a character the demo does not carry " ]
folder check "$work/own/to-odd"
check "check refuses a link to such a name (status $status: $out)" \
  [ "$status:$out" = "3:reached through a link to $work/own/odd|name, a name with a character the demo does not carry	" ]
# --make: each level it makes is root's with mode 755, whatever the umask.
folder check "$work/own/made/a/b" --make
check "check --make under umask 022 makes the folder (status $status: $out)" [ "$status:$out" = "0:ok	$work/own/made/a/b" ]
out="$(umask 002 && /usr/bin/python3 "$tool" check "$work/own/made2/a/b" --make 2>&1)"
check "check --make under umask 002 makes the folder too ($out)" [ "$out" = "ok	$work/own/made2/a/b" ]
for level in made made/a made/a/b made2 made2/a made2/a/b; do
  check "check --make made $level root's with mode 755 ($(stat -c '%U %a' "$work/own/$level"))" \
    [ "$(stat -c '%u %a' "$work/own/$level")" = "0 755" ]
done
# remove, read and size reach a file through no link: a link of nobody's in a folder of its
# leads to a folder of root's, and a link of root's is the file's own name.
f="$work/own/links"
mkdir -p "$f/write/var/state" "$work/own/roots-files"
chown 65534 "$f/write/var/state"
echo kept >"$work/own/roots-files/server.crt"
setpriv --reuid=65534 --regid=65534 --clear-groups ln -s "$work/own/roots-files" "$f/write/var/state/server"
ln -s "$work/own/roots-files/server.crt" "$f/server.crt"
for rel in write/var/state/server/server.crt server.crt; do
  folder read "$f" "$rel"
  check "read $rel follows no link (status $status: $out)" [ "$status:$out" = "0:" ]
  folder size "$f" "$rel"
  check "size $rel follows no link (status $status: $out)" [ "$status:$out" = "0:0" ]
done
folder remove "$f" write/var/state/server/server.crt
check "remove follows no link (status $status: $out)" [ "$status:$out" = "0:" ]
check "and leaves the file it leads to" [ "$(cat "$work/own/roots-files/server.crt")" = kept ]
# read --max: a regular file of root's, cut at the bound.
printf '12345678' >"$f/pid"
folder read "$f" pid --max 4
check "read --max prints no more than it says (status $status: $out)" [ "$status:$out" = "0:1234" ]
chown 65534 "$f/pid"
folder read "$f" pid --max 4
check "read --max prints nothing of another's file (status $status: $out)" [ "$status:$out" = "0:" ]
# What another may do while the folder is judged, or what else fails on the way: one line of
# refusal with status 3, never a traceback. <case>|<how the folder is made, in $f>|<a change made
# to the check's os module, in Python>|<the refusal's start>
while IFS='|' read -r name make patch why; do
  f="$work/own/gone-$name"
  eval "$make"
  why="$(eval echo "\"$why\"")"
  out="$(/usr/bin/python3 - "$tool" "$f" "$patch" 2>&1 <<'PY'
import os, runpy, sys
tool, folder, patch = sys.argv[1:4]
real_readlink, real_listdir = os.readlink, os.listdir
exec(patch)
sys.argv = [tool, "check", folder]
runpy.run_path(tool, run_name="__main__")
PY
)"
  status=$?
  check "check with $name ends in one line of refusal (status $status: $out)" \
    bash -c '[ "$2" = 3 ] && [ "$(wc -l <<<"$1")" = 1 ] && [ "${1#"$3"}" != "$1" ]' sh "$out" "$status" "$why"
done <<'CASES'
a-link-of-roots-that-vanishes|mkdir -m 755 "$f.real" && ln -s "$f.real" "$f"|os.readlink = lambda p, dir_fd=None: (os.unlink(p, dir_fd=dir_fd), real_readlink(p, dir_fd=dir_fd))[1]|changed by another while the demo judged $f
a-link-of-nobodys-that-vanishes|mkdir -m 755 "$f.real" && ln -s "$f.real" "$f" && chown -h 65534 "$f"|os.readlink = lambda p, dir_fd=None: (os.unlink(p, dir_fd=dir_fd), real_readlink(p, dir_fd=dir_fd))[1]|reached through the symbolic link $f, which is owned by nobody
a-folder-that-cannot-be-listed|mkdir -m 755 "$f" && mkdir "$f/sub"|os.listdir = lambda fd: (_ for _ in ()).throw(PermissionError(13, "Permission denied"))|one the demo could not judge (Permission denied)
CASES

# Processes named as demos' daemons are, <folder>/root/fgc/packages/1.11.6/bin/daemon, one at a
# time, for folders below $others that exist only in this test's mount namespace. scripts/demo
# stop in a folder where nothing runs names the folder only when it is root's alone and its pid
# file, a regular file of root's, names the process; it ends at once, in bounded memory (an
# unbounded read ends it), and prints no control character.
others="$work/others"
mkdir -m 755 "$others" "$work/own/nothing-here"
pretend() {  # <uid> <folder>: a process named as the daemon of a demo in folder, its pid in agent
  setpriv --reuid="$1" --regid="$1" --clear-groups bash -c 'exec -a "$0" sleep 300' \
    "$2/root/fgc/packages/1.11.6/bin/daemon" </dev/null >/dev/null 2>&1 &
  agent=$!
}
names_only() {  # <output> <folder, or none>
  if [ -z "$2" ]; then
    ! grep -q 'a demo runs in' <<<"$1"
  else
    [ "$(grep -c 'a demo runs in' <<<"$1")" = 1 ] &&
      grep -qxF "demo: a demo runs in $2; stop it with: FG_DEMO_DIR=$2 $here/scripts/demo stop" <<<"$1"
  fi
}
# <case>|<the agent's uid>|<its folder>|<how the folder is made, as root, once the agent runs>|
# <whether the stop names it>
while IFS='|' read -r name uid f make named; do
  f="$(eval printf '%s' "\"$f\"")"
  mkdir -m 755 "$f"
  pretend "$uid" "$f"
  eval "$make"
  out="$(ulimit -v 1048576 && FG_DEMO_DIR="$work/own/nothing-here" timeout 60 "$here/scripts/demo" stop 2>&1)"
  status=$?
  kill -KILL "$agent"
  wait "$agent" 2>/dev/null
  agent=""
  what="scripts/demo stop beside a process named as the daemon of a demo in a folder $name"
  check "$what ends with status 1 (it was $status: $(printf '%q' "$out"))" [ "$status" = 1 ]
  check "$what says nothing runs in its folder (it said: $(printf '%q' "$out"))" \
    [ "$(head -n 1 <<<"$out")" = "demo: nothing was running in $work/own/nothing-here" ]
  check "$what ${named:+names only that folder}${named:-does not name that folder} (it said: $(printf '%q' "$out"))" \
    names_only "$out" "${named:+$f}"
  check "$what prints no control character (it said: $(printf '%q' "$out"))" \
    bash -c '! LC_ALL=C grep -q "[[:cntrl:]]" <<<"$1"' sh "$out"
done <<'CASES'
whose-pid-file-is-a-fifo|65534|$others/fifo|mkfifo -m 644 "$f/ferngated.pid"|
whose-pid-file-is-a-link-to-urandom|65534|$others/urandom|ln -s /dev/urandom "$f/ferngated.pid"|
named-with-escape-codes|65534|$others/$(printf 'esc\033]0;owned\a\033[2J')|echo "$agent" >"$f/ferngated.pid"|
of-nobodys-filled-as-a-demos|65534|$others/nobodys|mkdir -p "$f/root/fgc/packages/1.11.6/bin" && echo x=1 >"$f/demo.env" && echo "$agent" >"$f/ferngated.pid" && chown -R 65534:65534 "$f"|
of-roots-whose-pid-file-names-it|0|$others/roots|echo "$agent" >"$f/ferngated.pid"|yes
CASES

report
