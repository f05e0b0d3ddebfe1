# Sourced by the demo's shell tests: check <what> <command...> counts a passing command and
# prints "FAIL <what>" for a failing one; report prints "N passed, N failed" and fails when any
# did.
passed=0
failed=0
check() {
  local what="$1"
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL $what"
  fi
}
report() {
  echo "$passed passed, $failed failed"
  [ "$failed" = 0 ]
}
# A TCP port nothing had bound a moment ago, below the range the kernel gives outgoing
# connections (as tests/support/ports.h chooses them), for a demo told its ports before it starts.
free_port() {
  /usr/bin/python3 - <<'PY'
import random, socket
low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
for _ in range(200):
    port = random.randrange(10000, low)
    s = socket.socket()
    try:
        s.bind(("", port))
    except OSError:
        continue
    finally:
        s.close()
    print(port)
    break
else:
    raise SystemExit("no free port")
PY
}
