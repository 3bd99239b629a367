#!/usr/bin/env bash
# Side-by-side comparison of `brelt serve` with nginx, and of brelt's other
# costs with their natural references, in one run on this machine:
#
#   - GET /api/v1/ping on `brelt serve` (the host release, the stand-in
#     desktop, a private per-user folder, the bearer token from its token
#     file) against nginx from Debian on another 127.0.0.1 port returning the
#     same JSON body (worker_processes auto). wrk at 1 / 16 / 64 / 256 / 1000
#     connections, kept alive and with a new connection per request
#     (`Connection: close`), brelt and nginx alternating, first one then the
#     other. Requests per second, p99 latency, time-outs, and CPU time per
#     request from /proc (nginx: master and workers together);
#   - brelt's resident memory after start and one window load (launch ticket,
#     page, assets), after the load, and again after
#     IDLE_AFTER seconds; its CPU use over IDLE_SECONDS of idleness;
#   - `brelt version` against /bin/true (hyperfine, no shell);
#   - the QR PNG of a 2331-byte link: bench_qr's BM_KeyQRPNG/512 in process
#     against qrencode's own work (its run less its start-up, hyperfine).
#
#   bash bench/serve/compare.sh
#   DURATION=5 IDLE_AFTER=10 IDLE_SECONDS=20 bash bench/serve/compare.sh   # quicker, rougher
#
# Missing tools (wrk, nginx-light, hyperfine, qrencode) are installed with
# apt-get. Every server binds 127.0.0.1 only and is stopped on the way out.
set -euo pipefail

src=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$src/build/host-release}
duration=${DURATION:-10}          # seconds per wrk run
idle_after=${IDLE_AFTER:-60}      # seconds after the load before the second RSS reading
idle_seconds=${IDLE_SECONDS:-120} # seconds of idleness for the CPU reading
conns=${CONNECTIONS:-"1 16 64 256 1000"}

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx-light)
command -v hyperfine >/dev/null || need+=(hyperfine)
command -v qrencode >/dev/null || need+=(qrencode)
command -v curl >/dev/null || need+=(curl)
if [ ${#need[@]} -gt 0 ]; then
  apt-get install -y "${need[@]}" >/dev/null
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

cmake --preset host-release -S "$src" -B "$build" -DBRELT_BENCH=ON >/dev/null
cmake --build "$build" --target brelt bench_qr -j"$(nproc)" >/dev/null

work=$(mktemp -d)
chmod 755 "$work"
brelt_pid=
nginx_pid=
cleanup() {
  if [ -n "$brelt_pid" ] && kill -0 "$brelt_pid" 2>/dev/null; then
    kill -TERM "$brelt_pid" 2>/dev/null || true
    wait "$brelt_pid" 2>/dev/null || true
  fi
  if [ -n "$nginx_pid" ] && kill -0 "$nginx_pid" 2>/dev/null; then
    kill -QUIT "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
status_kb() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"; }
# CPU ticks (user + system) of a process and its direct children.
cpu_ticks() {
  local total=0 p
  for p in "$1" $(pgrep -P "$1" || true); do
    [ -r "/proc/$p/stat" ] || continue
    total=$((total + $(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$p/stat")))
  done
  echo "$total"
}
hz=$(getconf CLK_TCK)

# --- brelt serve on the stand-in desktop -----------------------------------
mkdir -p "$work/config" "$work/state" "$work/programs/Corvanta"
echo '# stand-in' >"$work/programs/Corvanta/protect.ps1"
echo on >"$work/state/lock"
: >"$work/state/happ"
XDG_CONFIG_HOME="$work/config" BRELT_FAKE_STATE="$work/state" ProgramFiles="$work/programs" \
  PATH="$src/tests/fakes/bin:$PATH" "$build/brelt" serve 2>"$work/serve.log" &
brelt_pid=$!
conf="$work/config/vpn-brelt"
for i in $(seq 400); do
  [ -s "$conf/service-addr" ] && break
  kill -0 "$brelt_pid" 2>/dev/null || { cat "$work/serve.log" >&2; exit 1; }
  sleep 0.05
done
brelt_addr=$(cat "$conf/service-addr")
token=$(cat "$conf/service-token")
auth="Authorization: Bearer $token"
body=$(curl -sf -H "$auth" "http://$brelt_addr/api/v1/ping")
sleep 1  # the watchdog's first pass runs at start
# One window load, as `brelt window` and the browser do it: a launch ticket,
# the page it opens (which sets the session), and the page's assets.
ticket=$(curl -sf -X POST -H "$auth" "http://$brelt_addr/api/v1/launch-ticket" |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["ticket"])')
curl -sf -c "$work/jar" -b "$work/jar" -L -o /dev/null "http://$brelt_addr/launch?t=$ticket"
for asset in app.css app.js; do curl -sf -b "$work/jar" -o /dev/null "http://$brelt_addr/$asset"; done
rss_start=$(status_kb "$brelt_pid" VmRSS)

# --- nginx with the same body ------------------------------------------------
nginx_port=$(free_port)
mkdir -p "$work/nginx"
json_body=${body//\\/\\\\}
json_body=${json_body//\'/\\\'}
cat >"$work/nginx/nginx.conf" <<CONF
$( [ "$(id -u)" = 0 ] && echo 'user root;' )
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /api/v1/ping {
      default_type application/json;
      return 200 '$json_body';
    }
  }
}
CONF
"$nginx_bin" -c "$work/nginx/nginx.conf" -p "$work/nginx" 2>"$work/nginx/stderr" &
nginx_pid=$!
for i in $(seq 200); do
  curl -sf "http://127.0.0.1:$nginx_port/api/v1/ping" >/dev/null 2>&1 && break
  kill -0 "$nginx_pid" 2>/dev/null || { cat "$work/nginx/stderr" >&2; exit 1; }
  sleep 0.05
done
[ "$(curl -sf "http://127.0.0.1:$nginx_port/api/v1/ping")" = "$body" ] || { echo "nginx answers another body" >&2; exit 1; }

echo "machine: $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg), $(uname -r)"
echo "brelt serve $brelt_addr (pid $brelt_pid), nginx 127.0.0.1:$nginx_port (pid $nginx_pid, workers auto)"
echo "ping body: $body"
echo

# One wrk run: prints "req/s p99 timeouts cpu_us_per_request".
run_wrk() { # pid addr conns mode
  local pid=$1 addr=$2 c=$3 mode=$4 threads=4 extra=()
  if [ "$c" -lt 4 ]; then threads=$c; fi
  if [ "$mode" = new ]; then extra=(-H "Connection: close"); fi
  local before after out
  before=$(cpu_ticks "$pid")
  out=$(wrk -t"$threads" -c"$c" -d"${duration}s" --timeout 5s --latency -H "$auth" "${extra[@]}" \
    "http://$addr/api/v1/ping" 2>&1) || echo "wrk failed: $out" >&2
  after=$(cpu_ticks "$pid")
  awk -v ticks=$((after - before)) -v hz="$hz" '
    /^Requests\/sec:/ { rps = $2 }
    /^ +99%/ { p99 = $2 }
    /requests in/ { n = $1 }
    /Socket errors:/ { for (i = 1; i <= NF; i++) if ($i == "timeout") to = $(i + 1) + 0 }
    END { printf "%s %s %d %.1f\n", rps, p99, to, (n > 0 ? ticks * 1e6 / hz / n : 0) }' <<<"$out"
}

printf '%-6s %6s | %10s %10s %6s | %9s %9s | %7s %7s | %8s %8s\n' mode conns "brelt r/s" "nginx r/s" ratio \
  "brelt p99" "nginx p99" "b t/o" "n t/o" "b µs/req" "n µs/req"
order=0
for mode in keep new; do
  for c in $conns; do
    if [ $((order % 2)) -eq 0 ]; then
      read -r brps bp99 bto bcpu < <(run_wrk "$brelt_pid" "$brelt_addr" "$c" "$mode")
      read -r nrps np99 nto ncpu < <(run_wrk "$nginx_pid" "127.0.0.1:$nginx_port" "$c" "$mode")
    else
      read -r nrps np99 nto ncpu < <(run_wrk "$nginx_pid" "127.0.0.1:$nginx_port" "$c" "$mode")
      read -r brps bp99 bto bcpu < <(run_wrk "$brelt_pid" "$brelt_addr" "$c" "$mode")
    fi
    order=$((order + 1))
    ratio=$(awk -v a="$brps" -v b="$nrps" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
    printf '%-6s %6s | %10s %10s %6s | %9s %9s | %7s %7s | %8s %8s\n' "$mode" "$c" "$brps" "$nrps" "$ratio" \
      "$bp99" "$np99" "$bto" "$nto" "$bcpu" "$ncpu"
  done
done
echo

rss_load=$(status_kb "$brelt_pid" VmRSS)
hwm=$(status_kb "$brelt_pid" VmHWM)
sleep "$idle_after"
rss_idle=$(status_kb "$brelt_pid" VmRSS)
before=$(cpu_ticks "$brelt_pid")
sleep "$idle_seconds"
after=$(cpu_ticks "$brelt_pid")
echo "brelt RSS: after start and one window load ${rss_start} kB, after the load ${rss_load} kB (peak ${hwm} kB), ${idle_after} s later ${rss_idle} kB"
awk -v t=$((after - before)) -v hz="$hz" -v s="$idle_seconds" \
  'BEGIN { printf "brelt idle CPU over %d s: %d ticks = %.3f %% of a core\n", s, t, t / hz / s * 100 }'
echo

# --- start-up: brelt version against /bin/true --------------------------------
hyperfine -N --warmup 20 --runs "${STARTUP_RUNS:-300}" --export-json "$work/start.json" \
  "$build/brelt version" /bin/true >/dev/null 2>&1
python3 - "$work/start.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
b, t = r[0]["mean"] * 1e6, r[1]["mean"] * 1e6
print(f"start-up: brelt version {b:.0f} µs, /bin/true {t:.0f} µs, ratio {b / t:.2f}")
PY

# --- QR: a 2331-byte link as a PNG ---------------------------------------------
python3 -c 'import sys; s = "happ://routing/onadd/"; s += "eyJOYW1lIjoi0JTQvtC30L7RgCJ9" * 100; sys.stdout.write(s[:2331])' >"$work/link.txt"
hyperfine -N --warmup 5 --runs "${QR_RUNS:-100}" --export-json "$work/qr.json" \
  "qrencode -8 -l M -s 3 -o $work/out.png -r $work/link.txt" "qrencode -V" >/dev/null 2>&1
"$build/bench/qr/bench_qr" --benchmark_filter='BM_KeyQRPNG/512' --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true --benchmark_format=json >"$work/bench_qr.json" 2>/dev/null
python3 - "$work/qr.json" "$work/bench_qr.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
run, start = r[0]["mean"] * 1e3, r[1]["mean"] * 1e3
own = run - start
b = [x for x in json.load(open(sys.argv[2]))["benchmarks"] if x.get("aggregate_name") == "median"][0]
scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
ours = b["real_time"] * scale
print(f"QR 2331 bytes: brelt keyqr::PNG 512 px {ours:.2f} ms; qrencode -s 3 (555 px) {run:.2f} ms run, "
      f"{start:.2f} ms start-up, {own:.2f} ms own work; ratio {ours / own:.2f}")
PY
