#!/usr/bin/env bash
# Times `brelt apply-update` of a large executable against two runs of
# sha256sum over the same file, and reads the apply's peak resident memory.
#
# An apply reads the new executable once (hashing it while it is copied
# beside the target) and the replaced one once (hashing it while it is
# copied to the backup), and flushes both copies to the disk; two sha256sum
# runs are the natural floor for "read and hash two files of this size".
# The replaced executable has the new one's size, so the check for an
# already installed build must hash it too: the worst case.
#
# The host release build of brelt-testkey (brelt trusting the test operator
# key) signs and applies; the per-user folder is a private temporary one.
# Runs alternate (sha256sum pair, apply) and the medians are compared.
#
#   bash bench/update/compare.sh            # 50 MiB, 9 runs
#   SIZE_MIB=200 RUNS=5 bash bench/update/compare.sh
set -euo pipefail

src=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$src/build/host-release}
size_mib=${SIZE_MIB:-50}
runs=${RUNS:-9}

[ -x /usr/bin/time ] || apt-get install -y time >/dev/null

cmake --preset host-release -S "$src" -B "$build" >/dev/null
cmake --build "$build" --target brelt-testkey -j"$(nproc)" >/dev/null
brelt=$build/brelt-testkey

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
export XDG_CONFIG_HOME=$work/cfg
mkdir -p "$work/app" "$XDG_CONFIG_HOME"

head -c $((size_mib << 20)) /dev/urandom >"$work/new"
head -c $((size_mib << 20)) /dev/urandom >"$work/old"
"$brelt" sign-update --key "$src/tests/unit/command/testdata/operator-test.seed" --version 99.0.0 \
  --stage fleet --binary "$work/new" >"$work/m.json"

now_ns() { date +%s%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

: >"$work/sha.ms"
: >"$work/apply.ms"
: >"$work/apply.kb"
for _ in $(seq "$runs"); do
  cp "$work/old" "$work/app/brelt"
  sync

  start=$(now_ns)
  sha256sum "$work/new" >/dev/null
  sha256sum "$work/new" >/dev/null
  echo $(( ($(now_ns) - start) / 1000 )) >>"$work/sha.ms"

  start=$(now_ns)
  /usr/bin/time -f %M -o "$work/rss" "$brelt" apply-update --manifest "$work/m.json" --binary "$work/new" \
    --target "$work/app/brelt" >/dev/null
  echo $(( ($(now_ns) - start) / 1000 )) >>"$work/apply.ms"
  cat "$work/rss" >>"$work/apply.kb"
  cmp -s "$work/new" "$work/app/brelt" || { echo "apply did not install the new build" >&2; exit 1; }
done

sha=$(median <"$work/sha.ms")
apply=$(median <"$work/apply.ms")
peak=$(sort -n "$work/apply.kb" | tail -1)
awk -v s="$sha" -v a="$apply" -v p="$peak" -v n="$runs" -v m="$size_mib" 'BEGIN {
  printf "%d MiB, %d runs (medians)\n", m, n
  printf "sha256sum twice:   %8.1f ms\n", s / 1000
  printf "brelt apply-update: %7.1f ms  (%.2f x)\n", a / 1000, a / s
  printf "apply peak RSS:     %7.1f MiB (largest of the runs)\n", p / 1024
}'
