#!/bin/sh
# The demo's publisher: a long-lived function that publishes a counter on a topic once a
# second. It speaks the daemon's local API with curl, as any function may:
#   - the daemon gives it its port (FG_DAEMON_PORT), its own name (MY_FUNCTION_ZRN) and its
#     token (ZANTH_CONTAINER_AUTHORIZATION_TOKEN, sent as the "Authorization" header);
#   - publishing is invoking the router function with the topic as "subject" in the client
#     context, the base64 of {"custom":{"source":<own name>,"subject":<topic>}}.
# What it prints goes to its log file under <write>/var/log/user/.
set -u

api="http://127.0.0.1:${FG_DAEMON_PORT}/2016-11-01/functions"
router="zrn:zanth:lumo:::function:FGRouter"
topic="${DEMO_TOPIC:-demo/counter}"
interval="${DEMO_INTERVAL:-1}"
auth="Authorization: ${ZANTH_CONTAINER_AUTHORIZATION_TOKEN}"

# A long-lived function tells the daemon once that it is ready.
curl -sS -o /dev/null -X PUT -H "$auth" --data-binary '{"Success":true}' "$api/$MY_FUNCTION_ZRN/initialized" ||
  echo "could not report the initialisation" >&2

context=$(printf '{"custom":{"source":"%s","subject":"%s"}}' "$MY_FUNCTION_ZRN" "$topic" | base64 -w0)
echo "publisher ready: publishing on $topic every ${interval}s"

n=0
while :; do
  n=$((n + 1))
  payload=$(printf '{"counter":%d,"time":"%s"}' "$n" "$(date -u +%H:%M:%S)")
  status=$(curl -sS -o /dev/null -w '%{http_code}' -X POST -H "$auth" \
    -H "X-Zth-Invocation-Type: Event" -H "X-Zth-Client-Context: $context" \
    --data-binary "$payload" "$api/$router") || status=000
  if [ "$status" = 202 ]; then
    echo "published $payload"
  else
    echo "publish failed with HTTP status $status" >&2
  fi
  sleep "$interval"
done
