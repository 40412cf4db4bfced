#!/usr/bin/env bash
# The libFuzzer targets in fuzz/, built by the "fuzz" preset (clang-16 with the fuzzer,
# AddressSanitizer and UBSan).
#
#   scripts/fuzz.sh --list            prints the target names, one a line
#   scripts/fuzz.sh TARGET SECONDS    builds TARGET and fuzzes it for SECONDS from its seeds
#
# A run starts from the seeds in fuzz/corpus/TARGET/ and keeps what it finds in
# build/fuzz/corpus/TARGET/, outside the repository. It fails on any crash, leak, sanitizer
# report, input slower than 25 seconds or broken check of the target's own; the input that did
# it is left in build/fuzz/crashes/TARGET/, to go into the seeds once the fault is fixed.
# QV_FUZZ_NO_BUILD=1 skips the build (scripts/test.sh builds every target first).
set -euo pipefail
cd "$(dirname "$0")/.."

list() {
  for f in fuzz/fuzz_*.cc; do
    f=${f##*/fuzz_}
    echo "${f%.cc}"
  done
}

usage() {
  echo "usage: scripts/fuzz.sh --list | TARGET SECONDS" >&2
  exit 2
}

if [ "${1:-}" = --list ]; then
  list
  exit 0
fi
[ $# -eq 2 ] || usage
target=$1
seconds=$2
list | grep -qx -- "$target" || { echo "fuzz.sh: no target $target (see --list)" >&2; exit 2; }
[[ $seconds =~ ^[1-9][0-9]*$ ]] || usage

if [ "${QV_FUZZ_NO_BUILD:-0}" != 1 ]; then
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz --target "fuzz_$target"
fi

work=build/fuzz/corpus/$target
crashes=build/fuzz/crashes/$target
mkdir -p "$work" "$crashes"
echo "=== fuzz $target for ${seconds}s"
# New inputs go to the first folder; the seeds in the second are only read.
"build/fuzz/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$crashes/" "$work" "fuzz/corpus/$target"
