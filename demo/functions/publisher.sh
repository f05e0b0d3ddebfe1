#!/bin/sh
# The demo's publisher: a long-lived function that publishes a counter on a topic once a
# second. It speaks the daemon's local API with curl, as any function may:
#   - the daemon gives it its port (FG_DAEMON_PORT), its own name (MY_FUNCTION_ZRN) and its
#     token (ZANTH_CONTAINER_AUTHORIZATION_TOKEN, sent as the "Authorization" header and kept
#     from the programs it starts);
#   - publishing is invoking the router function with the topic as "subject" in the client
#     context, the base64 of {"custom":{"source":<own name>,"subject":<topic>}}.
# It also keeps a thing's shadow: each counter goes to the local shadow service as the thing's
# reported state, an update published on "$zanth/things/<DEMO_THING>/shadow/update".
# What it prints goes to its log file under <write>/var/log/user/.
set -u

api="http://127.0.0.1:${FG_DAEMON_PORT}/2016-11-01/functions"
router="zrn:zanth:lumo:::function:FGRouter"
topic="${DEMO_TOPIC:-demo/counter}"
interval="${DEMO_INTERVAL:-1}"
thing="${DEMO_THING:-demo-counter}"

# The token stays in a shell variable that is not exported: every program this script starts
# (curl, sleep, date, base64) would otherwise carry it in its environment, which the functions'
# user can read in /proc/<pid>/environ. curl gets it on its standard input ("-H @-"), as its
# command line is just as readable; printf is the shell's own, so no new program sees it.
# The shell itself, and the copies of it that "$(...)" forks, still show the environment the shell
# started with, token included, in /proc/<pid>/environ: those belong to root (the shell starts
# not dumpable, and a fork stays so), so only root reads them there.
# Each call is bounded, so a stop never waits long for one.
token="${ZANTH_CONTAINER_AUTHORIZATION_TOKEN:-}"
unset ZANTH_CONTAINER_AUTHORIZATION_TOKEN
api_call() {
  printf 'Authorization: %s\n' "$token" | curl -sS --max-time 10 -H @- "$@"
}

# The daemon stops a function with SIGTERM. The shell runs its trap only between commands, so
# the pause between messages runs in the background while the shell waits for it.
pause=""
trap 'if [ -n "$pause" ]; then kill "$pause" 2>/dev/null; fi; echo "publisher stopping"; exit 0' TERM INT

# A long-lived function tells the daemon once that it is ready.
api_call -o /dev/null -X PUT --data-binary '{"Success":true}' "$api/$MY_FUNCTION_ZRN/initialized" ||
  echo "could not report the initialisation" >&2

context_of() {
  printf '{"custom":{"source":"%s","subject":"%s"}}' "$MY_FUNCTION_ZRN" "$1" | base64 -w0
}
context=$(context_of "$topic")
shadow_topic="\$zanth/things/$thing/shadow/update"
shadow_context=$(context_of "$shadow_topic")
echo "publisher ready: publishing on $topic every ${interval}s, reporting to $shadow_topic"

# Publishes a payload with a client context; prints the HTTP status (000 when none came, and
# then fails).
publish() {
  api_call -o /dev/null -w '%{http_code}' -X POST \
    -H "X-Zth-Invocation-Type: Event" -H "X-Zth-Client-Context: $1" \
    --data-binary "$2" "$api/$router"
}

n=0
while :; do
  n=$((n + 1))
  payload=$(printf '{"counter":%d,"time":"%s"}' "$n" "$(date -u +%H:%M:%S)")
  status=$(publish "$context" "$payload") || status=000
  if [ "$status" = 202 ]; then
    echo "published $payload"
  else
    echo "publish failed with HTTP status $status" >&2
  fi
  status=$(publish "$shadow_context" "$(printf '{"state":{"reported":{"counter":%d}}}' "$n")") || status=000
  [ "$status" = 202 ] || echo "shadow report failed with HTTP status $status" >&2
  sleep "$interval" &
  pause=$!
  wait "$pause"
  pause=""
done
