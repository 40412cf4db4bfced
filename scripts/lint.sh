#!/usr/bin/env bash
# Formatting and static checks: clang-format on every C++ file, and clang-tidy (the checks and
# the naming convention in .clang-tidy, and the thread-safety analysis) on every source file of
# the Linux and Windows builds.
# Needs the build trees' compile_commands.json (scripts/test.sh makes them); exits non-zero on
# any finding.
#
#   scripts/lint.sh            everything
#   scripts/lint.sh FILE...    only these source files (Linux build)
set -euo pipefail
cd "$(dirname "$0")/.."

tidy=clang-tidy-16
# clang 16 does not yet announce the concepts level that libstdc++ 12 wants before it offers
# <expected>; the code is C++23 and compiled by g++, so tidy is told what g++ would say.
args=(--quiet --extra-arg=-std=c++2b --extra-arg=-Wno-builtin-macro-redefined
      --extra-arg=-U__cpp_concepts --extra-arg=-D__cpp_concepts=202002L)
# The lock rules the code states with GUARDED_BY, REQUIRES and the rest
# (base/thread_annotations.h): g++ ignores them, so clang's analysis runs here, and a field used
# without its lock is a finding.
args+=(--extra-arg=-Wthread-safety "--checks=clang-diagnostic-thread-safety*")
# The mingw build: clang must look for the mingw C++ library where g++ keeps it.
gcc_mingw=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-libgcc-file-name)")
win_args=("${args[@]}" --extra-arg-before=--target=x86_64-w64-mingw32 --extra-arg=-nostdinc++
          "--extra-arg=-isystem$gcc_mingw/include/c++"
          "--extra-arg=-isystem$gcc_mingw/include/c++/x86_64-w64-mingw32"
          "--extra-arg=-isystem$gcc_mingw/include/c++/backward")

# Source files of one build tree: ours only, not lwIP's or GoogleTest's.
sources() {
  python3 - "$1" "$2" <<'PY'
import json, sys
db, pattern = sys.argv[1], sys.argv[2]
seen = set()
for e in json.load(open(db)):
    f = e["file"]
    if "/third_party/" in f or "/googletest/" in f or not f.endswith(".cc") or f in seen:
        continue
    if pattern and pattern not in f:
        continue
    seen.add(f)
    print(f)
PY
}

status=0
files=$(git ls-files '*.cc' '*.h')
if ! clang-format --dry-run --Werror $files 2>/tmp/qv-format.log; then
  head -n 40 /tmp/qv-format.log
  echo "lint: clang-format finds files to reformat" >&2
  status=1
fi

jobs=$(nproc)
if [ $# -gt 0 ]; then
  "$tidy" -p build/linux "${args[@]}" "$@" || status=1
else
  sources build/linux/compile_commands.json "" |
    xargs -P "$jobs" -n 4 "$tidy" -p build/linux "${args[@]}" || status=1
  sources build/windows/compile_commands.json _windows |
    xargs -P "$jobs" -n 4 "$tidy" -p build/windows "${win_args[@]}" || status=1
fi
[ $status = 0 ] && echo "lint: clean"
exit $status
