#!/bin/sh
# Times the real `brelt serve` over loopback and reads its memory.
#
# Builds the host release (brelt, the load driver serve_load and the
# in-process benchmark bench_http), starts `brelt serve` with a private
# per-user folder and the stand-in desktop, then:
#   - resident memory (VmRSS) once the start-up watchdog pass is done;
#   - ping round trips from several client threads at once, over kept
#     connections and with a new connection per request (serve_load);
#   - resident memory again once the load has ended, and its peak (VmHWM);
#   - a graceful stop with SIGTERM (exit code 0, token and address files gone);
#   - the same ping path in-process, without the process and its log (bench_http).
# Every request goes to 127.0.0.1 only; the counts are bounded.
#
#   bench/serve/run.sh
#   BUILD_DIR=build/host-release KEEP_REQUESTS=2000 NEW_REQUESTS=500 bench/serve/run.sh
set -eu

src=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$src/build/host-release}
keep_requests=${KEEP_REQUESTS:-2000}  # per connection
new_requests=${NEW_REQUESTS:-500}     # per connection

cmake --preset host-release -S "$src" -B "$build" -DBRELT_BENCH=ON >/dev/null
cmake --build "$build" --target brelt serve_load bench_http -j"$(nproc)" >/dev/null

work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# The stand-in desktop: lock on, Happ running, the lock script in place.
mkdir -p "$work/config" "$work/state" "$work/programs/Corvanta"
echo '# stand-in' >"$work/programs/Corvanta/protect.ps1"
echo on >"$work/state/lock"
: >"$work/state/happ"

XDG_CONFIG_HOME="$work/config" BRELT_FAKE_STATE="$work/state" ProgramFiles="$work/programs" \
  PATH="$src/tests/fakes/bin:$PATH" "$build/brelt" serve 2>"$work/serve.log" &
pid=$!

conf="$work/config/vpn-brelt"
i=0
until [ -s "$conf/service-addr" ]; do
  i=$((i + 1))
  if [ "$i" -gt 200 ] || ! kill -0 "$pid" 2>/dev/null; then
    echo "brelt serve не поднялась:" >&2
    cat "$work/serve.log" >&2
    exit 1
  fi
  sleep 0.05
done
addr=$(cat "$conf/service-addr")

status_field() { awk -v f="$1:" '$1 == f { print $2, $3 }' "/proc/$pid/status"; }

# The watchdog's first pass runs at start; let it finish before measuring.
sleep 1
echo "brelt serve $addr (pid $pid), $(nproc) CPUs, $(uname -r)"
echo "memory after start:  VmRSS $(status_field VmRSS), threads $(status_field Threads)"

for c in 1 4 16 64; do
  "$build/bench/serve/serve_load" "$addr" "$conf/service-token" "$c" "$keep_requests" keep
done
for c in 1 4 16; do
  "$build/bench/serve/serve_load" "$addr" "$conf/service-token" "$c" "$new_requests" new
done

sleep 1
echo "memory after load:   VmRSS $(status_field VmRSS), peak VmHWM $(status_field VmHWM), threads $(status_field Threads)"

kill -TERM "$pid"
code=0
wait "$pid" || code=$?
pid=
left=$(ls "$conf" 2>/dev/null | grep -E '^service-(token|addr)$' || true)
echo "SIGTERM: exit code $code; token/address files left: ${left:-none}"

echo "in-process (bench_http):"
"$build/bench/http/bench_http" --benchmark_min_time=0.5 2>/dev/null | grep -E '^BM_|^-|^Benchmark'
