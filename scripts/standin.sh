# shellcheck shell=bash
# The stand-in set-up that the demo (scripts/run.sh), the browser test of the
# demo's window (tests/browser/demo_test.mjs) and the benchmarks that time
# `brelt serve` against a server share; sourced, not run:
#
#   source scripts/standin.sh
#   trap standin_stop EXIT        # the caller stops what it started
#   standin_start "$root" "$demo"
#
# standin_start ROOT DIR makes, under DIR, the stand-in desktop (the lock
# script exists and the lock is on, Happ runs, the set-up's self-test is
# installed and comes out green; the Windows tools of tests/fakes first on
# PATH; the per-user folder DIR/config), the stand-in server: a private sshd
# on 127.0.0.1 (tests/sshd/start-sshd.sh) logging in the current user, its
# host key pinned in the per-user folder, with the stand-in toolkit
# (tests/fakes/drumla) and the client's settings without devices in
# DIR/server, and the outside web services on 127.0.0.1 (tests/fakes/web.py:
# the address echo and the captive probe's page).
#
# DIR/client.json is the example profile pointing at that sshd; beside it the
# installer's files: the subscription's copy (subscription.txt), vpn.conf
# naming the sshd as the client's server (so the delay is measured against a
# port that listens, and the address echo's 127.0.0.1 is that server's
# address: traffic "leaves through the server") and brelt.env with the
# desktop's settings. The stand-in pktmon hands the DNS probe a capture of
# queries to the allowed resolvers. It exports what `brelt serve` reads for
# the exceptions and the devices, and sets sshd_pid and web_pid (each as soon
# as that server runs), server, port, user and slug. standin_stop stops both
# servers.

standin_start() {
  local root=$1 dir=$2
  mkdir -p "$dir/state" "$dir/programs/Corvanta" "$dir/config"
  # The lock script and the self-test beside it exist (the stand-in
  # PowerShell only looks at their names); the lock is on, Happ runs and the
  # self-test comes out green.
  echo '# stand-in' >"$dir/programs/Corvanta/protect.ps1"
  echo '# stand-in' >"$dir/programs/Corvanta/selftest.ps1"
  echo on >"$dir/state/lock"
  echo green >"$dir/state/selftest"
  touch "$dir/state/happ"
  standin_dns_capture "$dir/state/capture.pcapng"
  export PATH="$root/tests/fakes/bin:$PATH"
  export BRELT_FAKE_STATE="$dir/state"
  export ProgramFiles="$dir/programs"
  export XDG_CONFIG_HOME="$dir/config"

  server=$dir/server
  port=$(bash "$root/tests/sshd/start-sshd.sh" "$server" "$dir/config/vpn-brelt/known_hosts")
  sshd_pid=$(cat "$server/sshd.pid")
  user=$(id -un)
  standin_web "$root" "$dir"

  python3 - "$root/examples/client.json" "$dir/client.json" "$port" "$user" <<'PY'
import json, sys
src, dst, port, user = sys.argv[1:]
with open(src, encoding="utf-8") as f:
    doc = json.load(f)
doc["logs_server"] = {"host": "127.0.0.1", "port": int(port), "ssh_user": user}
with open(dst, "w", encoding="utf-8") as f:
    json.dump(doc, f, ensure_ascii=False, indent=2)
    f.write("\n")
PY
  slug=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["client_id"])' "$dir/client.json")

  # What the installer leaves beside the profile: vpn.conf naming the
  # client's server, the subscription's copy and the desktop's settings.
  printf 'SERVER_IP=127.0.0.1\nENTRY_PORT=%s\n' "$port" >"$dir/vpn.conf"
  standin_subscription "$dir/client.json" "$dir/subscription.txt"
  cat >"$dir/brelt.env" <<ENV
# настройки брельта на стенд-рабочем столе
DOZURUVI_CLIENT_CONF=$dir/vpn.conf
DOZURUVI_IP_ECHO_URL=http://127.0.0.1:$web_port/ip
DOZURUVI_CAPTIVE_PROBE_URL=http://127.0.0.1:$web_port/generate_204
DOZURUVI_DNS_PROBE_WINDOW=1s
ENV

  # Routing exceptions: the remote folder on the stand-in and the base list.
  export DOZURUVI_EXC_SSH_KEY="$server/client_ed25519"
  export DOZURUVI_EXC_REMOTE_DIR="$server/exceptions"
  export DOZURUVI_BASE_RU="$root/examples/ru.txt"

  # Devices: the stand-in toolkit and the client's settings without devices.
  cp -r "$root/tests/fakes/drumla" "$server/drumla"
  mkdir -p "$server/root/clients/$slug/vpn"
  cat >"$server/root/clients/$slug/vpn/client.env" <<ENV
# настройки клиента (демонстрация)
ENTRY_SCHEME=reality443
SUB_MODE=same-host
DOMAIN=ivanov.corvanta.example
UUID=8f3c2a6e-5b1d-4e7a-9c0f-2d4b6a8e1f35
REALITY_PUBLIC_KEY=1vCVwbhF0HPl39rtiw0LXVUtO0gzcJXtqDbOPHR9xAc
SUB_URL=https://ivanov.corvanta.example/sub/main.txt
ENV
  export DOZURUVI_DEVICE_ROOT="$server/root"
  export DOZURUVI_DEVICE_SSH_KEY="$server/client_ed25519"
  export DOZURUVI_DEVICE_SSH_USER="$user"
  export DOZURUVI_DEVICE_BOX_HOME="$server/drumla"
  export DOZURUVI_DEVICE_SLUG="$slug"
}

# Stops the servers standin_start started (by their process ids); true when
# there was one to stop.
standin_stop() {
  local stopped=1
  if [[ -n ${web_pid:-} ]]; then
    kill -TERM "$web_pid" 2>/dev/null || true
    wait "$web_pid" 2>/dev/null || true
    web_pid=
    stopped=0
  fi
  if [[ -n ${sshd_pid:-} ]]; then
    kill -TERM "$sshd_pid" 2>/dev/null || true
    sshd_pid=
    stopped=0
  fi
  return "$stopped"
}

# The address echo and the captive probe's page (tests/fakes/web.py) on
# 127.0.0.1; sets web_pid and web_port.
standin_web() {
  local root=$1 dir=$2
  rm -f "$dir/web-port"
  python3 "$root/tests/fakes/web.py" "$dir/web-port" </dev/null >/dev/null 2>"$dir/web.log" &
  web_pid=$!
  local _
  for _ in $(seq 400); do
    [[ -s $dir/web-port ]] && break
    kill -0 "$web_pid" 2>/dev/null || break
    sleep 0.05
  done
  if [[ ! -s $dir/web-port ]]; then
    echo "стенд веб-служб не запустился:" >&2
    cat "$dir/web.log" >&2
    return 1
  fi
  web_port=$(cat "$dir/web-port")
}

# The subscription as the user's server serves it: the happ link with the
# routing profile named after the brand, then the VLESS link of the
# profile's key.
standin_subscription() {
  python3 - "$1" "$2" <<'PY'
import base64, json, sys
src, dst = sys.argv[1:]
with open(src, encoding="utf-8") as f:
    doc = json.load(f)
keys, domain = doc["keys"], doc["domain"]
profile = json.dumps({"Name": doc["brand"]["name"], "GlobalProxy": "true"}, ensure_ascii=False)
happ = "happ://routing/onadd/" + base64.b64encode(profile.encode()).decode()
vless = (f"vless://{keys['vless_uuid']}@{domain}:443?encryption=none&security=reality&sni={domain}&fp=chrome"
         f"&pbk={keys['reality_public_key']}&sid={keys['reality_short_id']}&type=tcp&flow=xtls-rprx-vision"
         f"#{doc['client_id']}")
with open(dst, "w", encoding="utf-8") as f:
    f.write(happ + "\n" + vless + "\n")
PY
}

# A capture of the form pktmon writes (pcapng, Ethernet frames) holding DNS
# queries to allowed resolvers only: 3 to 1.1.1.1, 2 to 8.8.8.8.
standin_dns_capture() {
  python3 - "$1" <<'PY'
import struct, sys

def query(dst, ident):
    udp = struct.pack(">HHHH", 50000, 53, 8 + 12, 0) + bytes(12)
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), ident, 0, 64, 17, 0,
                     bytes([10, 0, 0, 2]), bytes(dst))
    return b"\x02" * 12 + b"\x08\x00" + ip + udp

frames = [query([1, 1, 1, 1], n) for n in (1, 2, 3)] + [query([8, 8, 8, 8], n) for n in (4, 5)]
out = struct.pack("<IIIHHqI", 0x0A0D0D0A, 28, 0x1A2B3C4D, 1, 0, -1, 28)
out += struct.pack("<IIHHII", 1, 20, 1, 0, 0, 20)
for f in frames:
    padded = (len(f) + 3) // 4 * 4
    size = 32 + padded
    out += struct.pack("<IIIIIII", 6, size, 0, 0, 0, len(f), len(f)) + f + bytes(padded - len(f))
    out += struct.pack("<I", size)
with open(sys.argv[1], "wb") as fh:
    fh.write(out)
PY
}
