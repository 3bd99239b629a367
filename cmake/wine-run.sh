#!/usr/bin/env bash
# ctest's runner for the Windows test programs: wine64 PROGRAM ARGS...
#
# The program's output goes to a file and is printed once it has ended. Given
# ctest's pipe, wine's console host for the program can outlive the program
# while still holding that pipe, and ctest then waits for it until its
# time-out although every test has finished.
set -u
wine=$1
shift
out=$(mktemp "${TMPDIR:-/tmp}/brelt-wine-out.XXXXXX")
"$wine" "$@" >"$out" 2>&1 </dev/null
rc=$?
cat "$out"
rm -f "$out"
exit "$rc"
