#!/bin/sh
# The demo's subscriber: a long-lived function that receives the messages of its subscription.
# It long-polls the daemon for its next work item (GET .../<own name>/work), prints the message,
# and answers with the item's invocation id (POST .../<own name>/work), which frees it for the
# next one. What it prints goes to its log file under <write>/var/log/user/.
set -u

api="http://127.0.0.1:${FG_DAEMON_PORT}/2016-11-01/functions"
auth="Authorization: ${ZANTH_CONTAINER_AUTHORIZATION_TOKEN}"
work="$api/$MY_FUNCTION_ZRN/work"

curl -sS -o /dev/null -X PUT -H "$auth" --data-binary '{"Success":true}' "$api/$MY_FUNCTION_ZRN/initialized" ||
  echo "could not report the initialisation" >&2
echo "subscriber ready: waiting for messages"

while :; do
  # The reply with its headers (-i): the status line, "X-Zth-Invocationid: <id>", an empty
  # line, then the message. Header lines end with a carriage return.
  reply=$(curl -sS -i -H "$auth" "$work" | tr -d '\r') || reply=""
  status=$(printf '%s\n' "$reply" | sed -n '1s/^HTTP[^ ]* \([0-9]*\).*/\1/p')
  if [ "$status" != 200 ]; then
    echo "no work (HTTP status ${status:-none}), asking again" >&2
    sleep 1
    continue
  fi
  id=$(printf '%s\n' "$reply" | sed -n 's/^[Xx]-[Zz]th-[Ii]nvocation[Ii]d: *//p')
  message=$(printf '%s\n' "$reply" | sed '1,/^$/d')
  echo "received $message"
  curl -sS -o /dev/null -X POST -H "$auth" -H "X-Zth-InvocationId: $id" --data-binary "done" "$work" ||
    echo "could not answer invocation $id" >&2
done
