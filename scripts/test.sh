#!/usr/bin/env bash
# Runs every test: installs what is missing, builds the Linux and Windows trees, runs ctest in
# both (the Windows tests under Wine), checks formatting and clang-tidy over both trees, runs
# the threaded and parsing tests again under AddressSanitizer+UBSan and ThreadSanitizer, then
# each fuzz target for a few seconds.
# Tests that need root (network namespaces) fail loudly without it; nothing is skipped silently.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

if [ "$(id -u)" != 0 ]; then
  echo "test.sh: not root: the netns tests will fail (they need network namespaces)" >&2
fi

status=0
summary=()
failed_tails=()

# The last lines a test printed in its last run in build dir $1 (test $2).
last_lines_of() {
  awk -v t="$2" '
    /^[0-9]+\/[0-9]+ Testing: / { on = ($3 == t) }
    on { print }
    /^"[^"]+" end time: / { on = 0 }
  ' "$1/Testing/Temporary/LastTest.log" | grep -v -E '^(-+|"[^"]+" (start|end) time: .*)$' | tail -n 25
}

# ctest's own closing lines are kept for the final summary; fails unless every test passed.
run_ctest() {
  local name=$1
  shift
  local log rc=0
  log=$(mktemp)
  if ctest "$@" -j "$jobs" 2>&1 | tee "$log"; then :; fi
  grep -q "100% tests passed" "$log" || rc=1
  summary+=("$name: $(grep -E '^[0-9]+% tests passed' "$log" || echo 'no summary (build or ctest failed)')")
  # The failed tests' names and last lines go into the summary too: CI shows only the log's tail.
  local line t dir=build/${name%%,*}
  while read -r line; do
    summary+=("$name failed: $line")
    t=$(sed -n 's/^[0-9]* - \([^ ]*\) .*/\1/p' <<<"$line")
    if [ -n "$t" ] && [ -f "$dir/Testing/Temporary/LastTest.log" ]; then
      failed_tails+=("--- $name: $t, its last lines:" "$(last_lines_of "$dir" "$t")")
    fi
  done < <(sed -n '/^The following tests FAILED:/,/^[^[:space:]]/{s/^[[:space:]]\+//p}' "$log")
  rm -f "$log"
  return $rc
}

# The failed tests of the last ctest run in build dir $1 whose output never reached the test
# program (no googletest banner): Wine's loader or server fell over before our code ran, as
# Wine 8's server now and then does while test processes come and go. Exits non-zero when some
# failed test did run, so nothing of ours is ever run again to hide a failure.
failed_before_main() {
  awk '
    /^[0-9]+\/[0-9]+ Testing: / { name = $3; started = 0; passed = 0 }
    /^Running main\(\) from / { started = 1 }
    /^Test Passed\./ { passed = 1 }
    /^"[^"]+" end time: / {
      if (!passed) { if (started) ours = 1; else print name }
    }
    END { exit ours }
  ' "$1/Testing/Temporary/LastTest.log"
}

for preset in linux windows; do
  echo "=== build $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== test $preset"
  run_ctest "$preset" --preset "$preset" && continue
  if [ "$preset" = windows ] && lost=$(failed_before_main "build/$preset") && [ -n "$lost" ]; then
    echo "=== test $preset: these never reached their main under Wine; running them once more: ${lost//$'\n'/ }"
    run_ctest "$preset, those run again" --preset "$preset" --rerun-failed || status=1
  else
    status=1
  fi
done

# Formatting, clang-tidy's checks and the naming convention, over both build trees' sources.
echo "=== lint"
if bash scripts/lint.sh; then
  summary+=("lint: clean")
else
  summary+=("lint: findings (see above)")
  status=1
fi

# The tests that run threads or parse outside input, again under the sanitizers. Only their
# targets are built in these trees.
san_tests='^(base_(context|udp|udp_batch|json|strings|ipv4)_test|base_(http_.*|process.*)|frame_.*|records_.*|wg_.*|netstack_.*|client_(bind|control|agent|api|peers|sync|keys|state_file|outside_text).*|devserver_.*|cmd_.*)$'
if [ "${QV_SKIP_SANITIZERS:-0}" != 1 ]; then
  for preset in linux-asan linux-tsan; do
    echo "=== build $preset"
    cmake --preset "$preset" >/dev/null
    targets=$(ctest --test-dir "build/$preset" -N -R "$san_tests" -LE netns |
      sed -n 's/^ *Test *#[0-9]*: *\([^ ]*\).*/\1/p')
    # shellcheck disable=SC2086
    cmake --build --preset "$preset" -j "$jobs" --target $targets
    echo "=== test $preset"
    run_ctest "$preset" --preset "$preset" -R "$san_tests" -LE netns || status=1
  done
fi

# Every fuzz target briefly from its seeds (scripts/fuzz.sh): each seed must pass, and a few
# seconds of fuzzing each must find no crash, leak or sanitizer report. The long runs are in
# bench/RESULTS.md.
if [ "${QV_SKIP_FUZZ:-0}" != 1 ]; then
  echo "=== build fuzz"
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$jobs" --target fuzz_all
  fuzz_failed=()
  for t in $(bash scripts/fuzz.sh --list); do
    QV_FUZZ_NO_BUILD=1 bash scripts/fuzz.sh "$t" "${QV_FUZZ_SECONDS:-5}" || fuzz_failed+=("$t")
  done
  if [ ${#fuzz_failed[@]} -eq 0 ]; then
    summary+=("fuzz: every target ran clean")
  else
    summary+=("fuzz: faults in ${fuzz_failed[*]} (inputs in build/fuzz/crashes/)")
    status=1
  fi
fi

if [ ${#failed_tails[@]} -gt 0 ]; then
  echo "=== what the failed tests printed last"
  printf '%s\n' "${failed_tails[@]}"
fi
echo "=== summary"
printf '%s\n' "${summary[@]}"
exit $status
