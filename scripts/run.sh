#!/usr/bin/env bash
# Starts brelt's main job for a look around: the local service with the
# example profile and the stand-in desktop (the Windows tools are replaced by
# the stand-ins in tests/fakes), and prints the window's address.
# A launch address works once and for 30 seconds: Enter prints a fresh one
# while the service runs, and from any other shell in this folder
#   XDG_CONFIG_HOME=$PWD/build/demo/config build/host-release/brelt window --print
# does the same (the service's token and address files live there).
# Ctrl+C stops the service; it removes its token and address files on the way out.
# A private OpenSSH sshd on 127.0.0.1 (tests/sshd/start-sshd.sh) stands in
# for the user's server: the exceptions page and "Создать новый ключ" work
# against it (the stand-in toolkit of tests/fakes/drumla is installed in its
# folder, build/demo/server); it stops with the service.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

say() { echo "$*" >&2; }

say "== проверяю пакеты Debian (при первом запуске они ставятся, это несколько минут)"
bash scripts/install-deps.sh
say "== собираю brelt (первая сборка идёт около двух-трёх минут, следующие — секунды)"
cmake --preset host-release >/dev/null
# ninja's own progress lines ([12/80] …) show how far the build is.
cmake --build --preset host-release -j"$(nproc)" --target brelt >&2

demo=$root/build/demo
rm -rf "$demo"
mkdir -p "$demo/state" "$demo/programs/Corvanta" "$demo/config"
# The lock script exists (the stand-in PowerShell only looks at its name);
# the lock is on and Happ runs.
echo '# stand-in' >"$demo/programs/Corvanta/protect.ps1"
echo on >"$demo/state/lock"
touch "$demo/state/happ"

export PATH="$root/tests/fakes/bin:$PATH"
export BRELT_FAKE_STATE="$demo/state"
export ProgramFiles="$demo/programs"
export XDG_CONFIG_HOME="$demo/config"
brelt=$root/build/host-release/brelt

# The stand-in server: sshd as the current user, its host key pinned in the
# per-user folder so that no prompt appears.
server=$demo/server
sshd_pid=
pid=
stop_all() {
  local stopped=
  if [[ -n $pid ]]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; stopped=1; fi
  if [[ -n $sshd_pid ]]; then kill -TERM "$sshd_pid" 2>/dev/null || true; stopped=1; fi
  if [[ -n $stopped ]]; then say "== демонстрация остановлена: служба брельта и стенд-сервер выключены"; fi
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
port=$(bash tests/sshd/start-sshd.sh "$server" "$demo/config/vpn-brelt/known_hosts")
sshd_pid=$(cat "$server/sshd.pid")
user=$(id -un)

# The demo's own copy of the example profile, pointing at the stand-in.
python3 - examples/client.json "$demo/client.json" "$port" "$user" <<'PY'
import json, sys
src, dst, port, user = sys.argv[1:]
with open(src, encoding="utf-8") as f:
    doc = json.load(f)
doc["logs_server"] = {"host": "127.0.0.1", "port": int(port), "ssh_user": user}
with open(dst, "w", encoding="utf-8") as f:
    json.dump(doc, f, ensure_ascii=False, indent=2)
    f.write("\n")
PY
slug=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["client_id"])' "$demo/client.json")

# Routing exceptions: the remote folder on the stand-in and the base list.
export DOZURUVI_EXC_SSH_KEY="$server/client_ed25519"
export DOZURUVI_EXC_REMOTE_DIR="$server/exceptions"
export DOZURUVI_BASE_RU="$root/examples/ru.txt"

# Devices: the stand-in toolkit and the client's settings without devices.
cp -r tests/fakes/drumla "$server/drumla"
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

# The refusal pages of the window name the demo's own way to a new window.
export DOZURUVI_REOPEN_HINT="нажмите Enter в терминале демонстрации или выполните в папке проекта: XDG_CONFIG_HOME=build/demo/config build/host-release/brelt window --print"

say "== запускаю службу брельта с примером профиля на стенд-рабочем столе"
say "   (предупреждение «командный канал закрыт» в демонстрации ожидаемо: в эту сборку не встроен ключ оператора)"
"$brelt" serve "$demo/client.json" &
pid=$!

for _ in $(seq 200); do
  [[ -s "$demo/config/vpn-brelt/service-addr" ]] && break
  kill -0 "$pid" 2>/dev/null || { echo "служба не запустилась" >&2; exit 1; }
  sleep 0.05
done

# A fresh launch address; the command's own one-line Russian error when the
# service refuses one.
new_window() {
  local url
  if url=$("$brelt" window --print); then
    echo "окно брельта (адрес действует один раз, 30 секунд): $url"
  fi
}

new_window || true
# Without a terminal on standard input (CI, a pipe) there is nobody to press
# Enter: the script only waits for the service.
if [[ -t 0 ]]; then
  say "новый адрес окна: Enter; из другой оболочки: XDG_CONFIG_HOME=$demo/config $brelt window --print"
else
  say "новый адрес окна из другой оболочки: XDG_CONFIG_HOME=$demo/config $brelt window --print"
fi
say "остановить: Ctrl+C"
if [[ -t 0 ]]; then
  while kill -0 "$pid" 2>/dev/null && read -r _; do
    kill -0 "$pid" 2>/dev/null || break
    new_window || true
  done
fi
status=0
wait "$pid" || status=$?
pid=
exit "$status"
