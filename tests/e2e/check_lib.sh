# Checks for the end-to-end scenarios, sourced by them: each check prints "ok: ..." or
# "FAIL: ...", and the counts make the scenario's closing line and exit code.

passed=0
failed=0
ok() { echo "ok: $*"; passed=$((passed + 1)); }
bad() {
  echo "FAIL: $*" >&2
  failed=$((failed + 1))
}
check() {  # check "description" command...
  local what=$1
  shift
  if "$@"; then ok "$what"; else bad "$what"; fi
}
# Waits up to $1 seconds for a command to succeed.
wait_for() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  while [ $SECONDS -lt $end ]; do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.2
  done
  return 1
}
