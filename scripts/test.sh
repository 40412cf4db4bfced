#!/usr/bin/env bash
# Runs every test: installs what is missing, builds the Linux and Windows trees, runs ctest in
# both (the Windows tests under Wine), then the threaded and parsing tests again under
# AddressSanitizer+UBSan and ThreadSanitizer. Tests that need root (network namespaces) fail
# loudly without it; nothing is skipped silently.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

status=0
run_tree() {
  local preset=$1
  echo "=== build $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== test $preset"
  ctest --preset "$preset" -j "$jobs" || status=1
}

if [ "$(id -u)" != 0 ]; then
  echo "test.sh: not root: the netns tests will fail (they need network namespaces)" >&2
fi

run_tree linux
run_tree windows
if [ "${QV_SKIP_SANITIZERS:-0}" != 1 ]; then
  run_tree linux-asan
  run_tree linux-tsan
fi
exit $status
