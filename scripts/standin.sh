# The stand-in set-up that the demo (scripts/run.sh) and the benchmarks that
# time `brelt serve` against a server share; sourced, not run:
#
#   source scripts/standin.sh
#   trap '…kill "$sshd_pid"…' EXIT   # the caller stops the server
#   standin_start "$root" "$demo"
#
# standin_start ROOT DIR makes, under DIR, the stand-in desktop (the lock
# script exists and the lock is on, Happ runs; the Windows tools of
# tests/fakes first on PATH; the per-user folder DIR/config) and the
# stand-in server: a private sshd on 127.0.0.1 (tests/sshd/start-sshd.sh)
# logging in the current user, its host key pinned in the per-user folder,
# with the stand-in toolkit (tests/fakes/drumla) and the client's settings
# without devices in DIR/server. DIR/client.json is the example profile
# pointing at it. It exports what `brelt serve` reads for the exceptions and
# the devices, and sets sshd_pid (as soon as the server runs), server, port,
# user and slug.

standin_start() {
  local root=$1 dir=$2
  mkdir -p "$dir/state" "$dir/programs/Corvanta" "$dir/config"
  # The lock script exists (the stand-in PowerShell only looks at its name);
  # the lock is on and Happ runs.
  echo '# stand-in' >"$dir/programs/Corvanta/protect.ps1"
  echo on >"$dir/state/lock"
  touch "$dir/state/happ"
  export PATH="$root/tests/fakes/bin:$PATH"
  export BRELT_FAKE_STATE="$dir/state"
  export ProgramFiles="$dir/programs"
  export XDG_CONFIG_HOME="$dir/config"

  server=$dir/server
  port=$(bash "$root/tests/sshd/start-sshd.sh" "$server" "$dir/config/vpn-brelt/known_hosts")
  sshd_pid=$(cat "$server/sshd.pid")
  user=$(id -un)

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
