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
