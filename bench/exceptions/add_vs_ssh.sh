#!/usr/bin/env bash
# What a routing-exception change costs against the user's server, measured
# against the floor any remote step has: one bare `ssh … true` to the same
# server with the same options.
#
#   bash bench/exceptions/add_vs_ssh.sh
#   ROUNDS=40 bash bench/exceptions/add_vs_ssh.sh
#
# The demo's stand-ins (scripts/standin.sh: a private sshd on 127.0.0.1 as
# the server, the stand-in desktop, the example profile pointed at that sshd)
# and `brelt serve` of the host release, which makes the changes over its
# loopback API. Each round times, one after the other, a bare ssh, a listing
# (one read), an addition, a change of direction, a removal and a reset; the
# medians and the ratio to the bare ssh are printed. The connections each operation opens are counted from sshd's
# log ("Accepted publickey"), for the exceptions and for one device addition
# (the stand-in toolkit of tests/fakes/drumla).
# Everything binds 127.0.0.1 and is stopped on the way out.
set -euo pipefail

src=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$src/build/host-release}
rounds=${ROUNDS:-20}

command -v python3 >/dev/null || { echo "нужен python3" >&2; exit 1; }
cmake --preset host-release -S "$src" -B "$build" >/dev/null
cmake --build "$build" --target brelt -j4 >/dev/null
brelt=$build/brelt

work=$(mktemp -d)
source "$src/scripts/standin.sh"
sshd_pid=
web_pid=
pid=
cleanup() {
  if [[ -n $pid ]]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  standin_stop || true
  rm -rf "$work"
}
trap cleanup EXIT
standin_start "$src" "$work"
config=$XDG_CONFIG_HOME

"$brelt" serve "$work/client.json" 2>"$work/serve.log" &
pid=$!
for _ in $(seq 400); do
  [[ -s "$config/vpn-brelt/service-addr" ]] && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/serve.log" >&2; exit 1; }
  sleep 0.05
done

python3 - "$config/vpn-brelt" "$server" "$port" "$user" "$rounds" <<'PY'
import json, statistics, subprocess, sys, time, urllib.request

folder, server, port, user, rounds = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
addr = open(f"{folder}/service-addr").read().strip()
token = open(f"{folder}/service-token").read().strip()
log = f"{server}/sshd.log"

# The options brelt's store uses, so the floor is the same handshake.
ssh = ["ssh", "-o", "BatchMode=yes", "-o", "PasswordAuthentication=no", "-o", "KbdInteractiveAuthentication=no",
       "-o", "PubkeyAuthentication=yes", "-o", "IdentitiesOnly=yes", "-o", "ConnectTimeout=10",
       "-i", f"{server}/client_ed25519", "-o", "StrictHostKeyChecking=yes",
       "-o", f"UserKnownHostsFile={folder}/known_hosts", "-o", "ServerAliveInterval=10",
       "-o", "ServerAliveCountMax=2", "-o", "HashKnownHosts=no", "-p", port, f"{user}@127.0.0.1", "true"]

def logins():
    return open(log, encoding="utf-8", errors="replace").read().count("Accepted publickey")

def call(method, path, body=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(f"http://{addr}{path}", data=data, method=method,
                                 headers={"Authorization": f"Bearer {token}", "Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=120) as r:
        r.read()
        if r.status != 200:
            raise SystemExit(f"{method} {path}: {r.status}")

def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start

def settled_logins():
    # sshd writes its log line before the session runs, so it is there once
    # the client has finished; a short settle covers the write's delivery.
    time.sleep(0.05)
    return logins()

ops = {
    "ssh … true": lambda i: subprocess.run(ssh, check=True, stdin=subprocess.DEVNULL),
    "список": lambda i: call("GET", "/api/v1/exceptions"),
    "добавление": lambda i: call("POST", "/api/v1/exceptions", {"target": f"site{i}.example", "direction": "direct"}),
    "изменение": lambda i: call("POST", "/api/v1/exceptions", {"target": f"site{i}.example", "direction": "through-protection"}),
    "удаление": lambda i: call("DELETE", "/api/v1/exceptions", {"target": f"site{i}.example"}),
    "сброс": lambda i: call("POST", "/api/v1/exceptions/reset"),
}
times = {name: [] for name in ops}
connections = {}
for name, op in ops.items():  # one untimed round: first contact, caches
    before = settled_logins()
    op(0)
    connections[name] = settled_logins() - before
for i in range(1, rounds + 1):
    for name, op in ops.items():
        times[name].append(timed(lambda: op(i)))

floor = statistics.median(times["ssh … true"])
print(f"раундов: {rounds}; медианы, loopback")
print(f"{'операция':<14}{'медиана, мс':>12}{'× ssh true':>12}{'соединений':>12}")
for name in ops:
    m = statistics.median(times[name])
    print(f"{name:<14}{m * 1000:>12.1f}{m / floor:>12.2f}{connections[name]:>12}")

before = settled_logins()
start = time.perf_counter()
call("POST", "/api/v1/devices")
took = time.perf_counter() - start
print(f"добавление устройства: {settled_logins() - before} соединений, {took * 1000:.0f} мс")
PY
