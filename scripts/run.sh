#!/usr/bin/env bash
# Starts brelt's main job for a look around: the local service with the
# example profile and the stand-in desktop (the Windows tools are replaced by
# the stand-ins in tests/fakes), and prints the window's address.
# A launch address works once and for 30 seconds: Enter prints a fresh one
# while the service runs, and from any other shell in this folder
#   XDG_CONFIG_HOME=$PWD/build/demo/config build/host-release/brelt window --print
# does the same (the service's token and address files live there).
# Ctrl+C stops the service; it removes its token and address files on the way out.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/install-deps.sh
cmake --preset host-release >/dev/null
cmake --build --preset host-release -j"$(nproc)" --target brelt >/dev/null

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

"$brelt" serve examples/client.json &
pid=$!
trap 'kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true' INT TERM EXIT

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
echo "новый адрес окна: Enter; из другой оболочки: XDG_CONFIG_HOME=$demo/config $brelt window --print" >&2
echo "остановить: Ctrl+C" >&2
# Without a terminal on standard input (CI, a pipe) there is nobody to press
# Enter: the script only waits for the service.
if [[ -t 0 ]]; then
  while kill -0 "$pid" 2>/dev/null && read -r _; do
    kill -0 "$pid" 2>/dev/null || break
    new_window || true
  done
fi
wait "$pid"
