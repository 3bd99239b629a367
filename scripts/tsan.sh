#!/usr/bin/env bash
# Builds the ThreadSanitizer preset (host-tsan) and runs the tests that
# exercise threads and processes sharing state: the HTTP server's connection
# threads and poller, journal appends and shipping,
# the replay guard across processes, the command channel, the routing
# exceptions manager, the device try-lock, the captive gap, and the window's
# tickets and sessions. Any data race report fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}

targets=(test_http test_logs test_command test_exceptions test_device test_captive test_service
         test_integration brelt brelt-testkey brelt_fakes)
cmake --preset host-tsan >/dev/null
cmake --build --preset host-tsan -j"$jobs" --target "${targets[@]}"

bin=build/host-tsan
# Reports go to files, so that a race in a `brelt serve` the integration test
# starts is seen too and not lost in that process's stderr.
reports=$PWD/$bin/tsan-reports
rm -rf "$reports" && mkdir -p "$reports"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp log_path=$reports/race ${TSAN_OPTIONS:-}"
# Whole executables where they are small; the service and the integration
# suite only where they run threads or two processes at once.
runs=(
  "http|*"
  "logs|*"
  "command|*"
  "exceptions|*"
  "device|AddTest.*:RouteTest.*:ToolkitTest.TwoConcurrentAdditionsOneIsRefused"
  "captive|*"
  "service|*"
  "integration|CommandChannelTest.TwoServices*"
)
fakes=$(sed -n 's/^BRELT_FAKES_DIR:INTERNAL=//p' "$bin/CMakeCache.txt")
failed=0
for r in "${runs[@]}"; do
  module=${r%%|*} filter=${r#*|}
  echo "tsan: $module ($filter)" >&2
  # Run the binary itself (ctest passes no gtest filter) with the
  # environment ctest would give it.
  exe=$bin/tests/unit/$module/test_$module
  [[ $module == integration ]] && exe=$bin/tests/integration/test_integration
  if ! BRELT_SOURCE_DIR=$PWD BRELT_BINARY_DIR=$PWD/$bin BRELT_FAKES_DIR=$fakes \
      "$exe" --gtest_filter="$filter" >"$bin/tsan-$module.log" 2>&1; then
    echo "tsan: $module: провал" >&2
    tail -n 30 "$bin/tsan-$module.log" >&2
    failed=1
  fi
done
if compgen -G "$reports/race*" >/dev/null; then
  echo "tsan: гонки данных:" >&2
  head -n 60 "$reports"/race* >&2
  failed=1
fi
exit $failed
