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
# folder, build/demo/server), and the delay is measured to its port. A small
# web server on 127.0.0.1 (tests/fakes/web.py) stands in for the address
# echo and the captive probe's page. Both stop with the service.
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
brelt=$root/build/host-release/brelt

# The stand-in desktop, server and web services (scripts/standin.sh); the
# servers stop with the service.
source scripts/standin.sh
sshd_pid=
web_pid=
pid=
stop_all() {
  local stopped=
  if [[ -n $pid ]]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; stopped=1; fi
  if standin_stop; then stopped=1; fi
  if [[ -n $stopped ]]; then say "== демонстрация остановлена: служба брельта и стенд-серверы выключены"; fi
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
standin_start "$root" "$demo"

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
