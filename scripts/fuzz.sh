#!/usr/bin/env bash
# Builds the libFuzzer harnesses (clang, ASan+UBSan) and runs each for the
# given number of seconds (default 15), as many at once as there are cores.
# A crash or a sanitizer report fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-15}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$(nproc)"

# One harness: build/fuzz/tests/fuzz/<module>/fuzz_<name>. Committed seeds
# live in tests/fuzz/<module>/corpus, either directly or in a folder named
# after the harness (with or without its "fuzz_<module>_" prefix); they are
# read beside the working corpus, and new inputs go to the working one only.
run_one() {
  local h=$1 seconds=$2
  local name module short corpus
  name=$(basename "$h")
  module=$(basename "$(dirname "$h")")
  short=${name#fuzz_"${module}"_}
  corpus=build/fuzz/corpus/$name
  mkdir -p "$corpus"
  local seeds=() base=tests/fuzz/$module/corpus
  for d in "$base/$name" "$base/$short"; do [[ -d "$d" ]] && seeds+=("$d"); done
  if ((${#seeds[@]} == 0)) && [[ -d "$base" ]] && compgen -G "$base/*" >/dev/null && \
     ! find "$base" -mindepth 1 -maxdepth 1 -type d | grep -q .; then
    seeds+=("$base")
  fi
  echo "фаззинг $name: ${seconds} с" >&2
  if ! "$h" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 "$corpus" \
      ${seeds[@]+"${seeds[@]}"} >"build/fuzz/$name.log" 2>&1; then
    echo "фаззинг $name: находка" >&2
    tail -n 40 "build/fuzz/$name.log" >&2
    return 1
  fi
}
export -f run_one

shopt -s nullglob
harnesses=()
for h in build/fuzz/tests/fuzz/*/fuzz_*; do
  [[ -x "$h" && -f "$h" ]] && harnesses+=("$h")
done
if ((${#harnesses[@]} == 0)); then
  echo "фаззинг: нет ни одного харнесса" >&2
  exit 1
fi
printf '%s\n' "${harnesses[@]}" | xargs -P "$(nproc)" -I{} bash -c 'run_one "$1" "$2"' _ {} "$seconds"
