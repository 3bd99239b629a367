#!/usr/bin/env bash
# Builds the libFuzzer harnesses (clang, ASan+UBSan) and runs each for the
# given number of seconds (default 15). A crash fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-15}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$(nproc)"

shopt -s nullglob
found=0
for h in build/fuzz/tests/fuzz/*/fuzz_*; do
  [[ -x "$h" && -f "$h" ]] || continue
  found=1
  name=$(basename "$h")
  corpus=build/fuzz/corpus/$name
  mkdir -p "$corpus"
  # A committed seed corpus (tests/fuzz/<module>/corpus/<harness>) is read
  # alongside the working one; new inputs go to the working one only.
  seeds=()
  for d in tests/fuzz/*/corpus/"$name"; do [[ -d "$d" ]] && seeds+=("$d"); done
  echo "фаззинг $name: ${seconds} с" >&2
  "$h" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 "$corpus" ${seeds[@]+"${seeds[@]}"} \
    >"build/fuzz/$name.log" 2>&1 || { tail -n 40 "build/fuzz/$name.log" >&2; exit 1; }
done
if ((found == 0)); then
  echo "фаззинг: нет ни одного харнесса" >&2
  exit 1
fi
