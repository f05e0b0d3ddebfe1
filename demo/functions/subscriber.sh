#!/bin/sh
# The demo's subscriber: a long-lived function that receives the messages of its subscription.
# It long-polls the daemon for its next work item (GET .../<own name>/work), prints the message,
# and answers with the item's invocation id (POST .../<own name>/work), which frees it for the
# next one. What it prints goes to its log file under <write>/var/log/user/.
set -u

api="http://127.0.0.1:${FG_DAEMON_PORT}/2016-11-01/functions"
work="$api/$MY_FUNCTION_ZRN/work"

# The token (ZANTH_CONTAINER_AUTHORIZATION_TOKEN) stays in a shell variable that is not
# exported: every program this script starts (curl, sed, tr, sleep) would otherwise carry it in
# its environment, which the functions' user can read in /proc/<pid>/environ. curl gets it on its
# standard input ("-H @-"), as its command line is just as readable; printf is the shell's own,
# so no new program sees it. The shell itself, and the copies of it that "$(...)" forks, still
# show the environment the shell started with, token included, in /proc/<pid>/environ: those
# belong to root (the shell starts not dumpable, and a fork stays so), so only root reads them.
token="${ZANTH_CONTAINER_AUTHORIZATION_TOKEN:-}"
unset ZANTH_CONTAINER_AUTHORIZATION_TOKEN
authorization() {
  printf 'Authorization: %s\n' "$token"
}

# The reply of the long poll, kept from other users and removed when the function ends.
umask 077
reply_file=$(mktemp) || exit 1

# The daemon stops a function with SIGTERM (in a container this shell is the process 1 of its
# own pid namespace, which gets only the signals it handles). The shell runs its trap only
# between commands, so whatever may take long (the long poll, a pause) runs in the background
# while the shell waits for it.
child=""
stop() {
  if [ -n "$child" ]; then kill "$child" 2>/dev/null; fi
  rm -f "$reply_file"
  echo "subscriber stopping"
  exit 0
}
trap stop TERM INT
trap 'rm -f "$reply_file"' EXIT
pause() {
  sleep "$1" &
  child=$!
  wait "$child"
  child=""
}

authorization | curl -sS --max-time 10 -H @- -o /dev/null -X PUT --data-binary '{"Success":true}' \
  "$api/$MY_FUNCTION_ZRN/initialized" || echo "could not report the initialisation" >&2
echo "subscriber ready: waiting for messages"

while :; do
  # The reply with its headers (-i): the status line, "X-Zth-Invocationid: <id>", an empty
  # line, then the message. Header lines end with a carriage return.
  : >"$reply_file"
  authorization | curl -sS -i -H @- -o "$reply_file" "$work" &
  child=$!
  wait "$child"
  child=""
  reply=$(tr -d '\r' <"$reply_file")
  status=$(printf '%s\n' "$reply" | sed -n '1s/^HTTP[^ ]* \([0-9]*\).*/\1/p')
  if [ "$status" != 200 ]; then
    echo "no work (HTTP status ${status:-none}), asking again" >&2
    pause 1
    continue
  fi
  id=$(printf '%s\n' "$reply" | sed -n 's/^[Xx]-[Zz]th-[Ii]nvocation[Ii]d: *//p')
  message=$(printf '%s\n' "$reply" | sed '1,/^$/d')
  # The topic travels as "subject" in the base64 client context.
  context=$(printf '%s\n' "$reply" | sed -n 's/^[Xx]-[Zz]th-[Cc]lient-[Cc]ontext: *//p')
  topic=$(printf '%s' "$context" | base64 -d 2>/dev/null | sed -n 's/.*"subject":"\([^"]*\)".*/\1/p')
  echo "received${topic:+ on $topic}: $message"
  authorization | curl -sS --max-time 10 -H @- -o /dev/null -X POST -H "X-Zth-InvocationId: $id" \
    --data-binary "done" "$work" || echo "could not answer invocation $id" >&2
done
