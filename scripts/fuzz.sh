#!/usr/bin/env bash
# Builds the libFuzzer harnesses (clang, ASan+UBSan) and runs each for the
# given number of seconds (default 15), BRELT_FUZZ_JOBS of them at once
# (default: as many as there are cores; the build uses as many jobs);
# BRELT_FUZZ_ONLY, a regular expression, runs only the harnesses whose
# names it matches (say, again after a fix). A crash or a sanitizer report
# fails the script. At the end every harness run gets one line for the
# campaign's record:
#   итог: fuzz_<name> секунд=<wall time> выполнений=<inputs run> покрытие=<last cov> [находка]
# Logs: build/fuzz/<harness>.log; the input of a finding: build/fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-15}
jobs=${BRELT_FUZZ_JOBS:-$(nproc)}
if ! [[ "$seconds" =~ ^[0-9]+$ && "$jobs" =~ ^[1-9][0-9]*$ ]]; then
  echo "фаззинг: секунды и BRELT_FUZZ_JOBS — целые числа (получено ${seconds} и ${jobs})" >&2
  exit 2
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$jobs"
mkdir -p build/fuzz/findings
# Reports name files and lines when a symbolizer is at hand.
if [[ -z "${ASAN_SYMBOLIZER_PATH:-}" ]]; then
  sym=$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)
  [[ -n "$sym" ]] && export ASAN_SYMBOLIZER_PATH=$sym
fi

# One harness: build/fuzz/tests/fuzz/<module>/fuzz_<name>. Committed seeds
# live in tests/fuzz/<module>/corpus, either directly or in a folder named
# after the harness (with or without its "fuzz_<module>_" prefix); they are
# read beside the working corpus, and new inputs go to the working one only.
run_one() {
  local h=$1 seconds=$2
  local name module short corpus log
  name=$(basename "$h")
  module=$(basename "$(dirname "$h")")
  short=${name#fuzz_"${module}"_}
  corpus=build/fuzz/corpus/$name
  log=build/fuzz/$name.log
  mkdir -p "$corpus"
  rm -f "build/fuzz/$name.summary"
  local seeds=() base=tests/fuzz/$module/corpus
  for d in "$base/$name" "$base/$short"; do [[ -d "$d" ]] && seeds+=("$d"); done
  if ((${#seeds[@]} == 0)) && [[ -d "$base" ]] && compgen -G "$base/*" >/dev/null && \
     ! find "$base" -mindepth 1 -maxdepth 1 -type d | grep -q .; then
    seeds+=("$base")
  fi
  echo "фаззинг $name: ${seconds} с" >&2
  local started status=0 finding=""
  started=$(date +%s)
  "$h" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="build/fuzz/findings/$name-" "$corpus" ${seeds[@]+"${seeds[@]}"} >"$log" 2>&1 || status=$?
  local took=$(($(date +%s) - started)) execs cov
  # Final stats give the inputs run; the last status line ("#N NEW/REDUCE/
  # pulse/DONE … cov: C …") gives the coverage reached.
  execs=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\).*/\1/p' "$log" | tail -n 1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2 || true)
  ((status == 0)) || finding=" находка"
  echo "итог: $name секунд=$took выполнений=${execs:-?} покрытие=${cov:-?}$finding" >"build/fuzz/$name.summary"
  if ((status != 0)); then
    echo "фаззинг $name: находка" >&2
    tail -n 40 "$log" >&2
    return 1
  fi
}
export -f run_one

shopt -s nullglob
harnesses=()
for h in build/fuzz/tests/fuzz/*/fuzz_*; do
  [[ -x "$h" && -f "$h" ]] || continue
  [[ -z "${BRELT_FUZZ_ONLY:-}" || "$(basename "$h")" =~ $BRELT_FUZZ_ONLY ]] && harnesses+=("$h")
done
if ((${#harnesses[@]} == 0)); then
  echo "фаззинг: нет ни одного харнесса" >&2
  exit 1
fi
status=0
printf '%s\n' "${harnesses[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$1" "$2"' _ {} "$seconds" || status=$?
for h in "${harnesses[@]}"; do
  summary=build/fuzz/$(basename "$h").summary
  if [[ -f "$summary" ]]; then cat "$summary"; else echo "итог: $(basename "$h") не запускался"; fi
done
exit $((status == 0 ? 0 : 1))
