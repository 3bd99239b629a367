#!/bin/sh
# Times qrencode drawing the same 2331-byte link that bench_qr draws, for
# comparison with BM_KeyQRPNG. Byte mode (-8) is forced so that both produce
# a version-40 symbol at level M. Uses hyperfine when installed, otherwise a
# loop timed with date +%s%N.
#
#   bench/qr/compare.sh [runs]
set -eu

runs=${1:-50}
command -v qrencode >/dev/null 2>&1 || { echo "qrencode is not installed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

{ printf 'happ://routing/onadd/'; yes 'eyJOYW1lIjoi0JTQvtC30L7RgCJ9' | tr -d '\n'; } 2>/dev/null | head -c 2331 >"$work/link.txt"
test "$(wc -c <"$work/link.txt")" -eq 2331

if command -v hyperfine >/dev/null 2>&1; then
  hyperfine --warmup 3 --runs "$runs" "qrencode -8 -l M -o '$work/out.png' -r '$work/link.txt'"
  exit 0
fi

qrencode -8 -l M -o "$work/out.png" -r "$work/link.txt"  # warm-up
start=$(date +%s%N)
i=0
while [ "$i" -lt "$runs" ]; do
  qrencode -8 -l M -o "$work/out.png" -r "$work/link.txt"
  i=$((i + 1))
done
end=$(date +%s%N)
total_us=$(( (end - start) / 1000 ))
echo "qrencode -8 -l M: $runs runs, mean $((total_us / runs)) us per run (process start included)"
