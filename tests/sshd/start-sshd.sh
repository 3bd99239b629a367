#!/usr/bin/env bash
# Starts a private OpenSSH server on 127.0.0.1 (or ::1) and a free port as a
# stand-in for the user's server (the demo and the browser tests use it; the
# C++ tests have the same set-up in tests/integration/sshd_harness.cpp):
#
#   tests/sshd/start-sshd.sh DIR [KNOWN_HOSTS] [ADDRESS]
#
# DIR gets its own host key, a client key (client_ed25519) whose public half
# is the only line of authorized_keys, sshd_config and sshd.log; the server
# runs as the current user and logs that user in with the client key only.
# With KNOWN_HOSTS (may be empty) the server's host key is pinned there
# ("[ADDRESS]:PORT" line, folder 0700, file 0600), so that ssh asks nothing.
# ADDRESS is 127.0.0.1 (the default) or ::1.
#
# Prints the port on standard output once sshd listens and writes DIR/port
# and DIR/sshd.pid; stop the server with kill "$(cat DIR/sshd.pid)".
set -euo pipefail

dir=${1:?"использование: start-sshd.sh DIR [KNOWN_HOSTS] [127.0.0.1|::1]"}
known=${2:-}
address=${3:-127.0.0.1}
case $address in
127.0.0.1) family=AF_INET ;;
::1) family=AF_INET6 ;;
*) echo "start-sshd: адрес только 127.0.0.1 или ::1, получено $address" >&2; exit 2 ;;
esac
sshd=/usr/sbin/sshd
[[ -x $sshd ]] || { echo "start-sshd: нет $sshd (пакет openssh-server)" >&2; exit 1; }

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
rm -f "$dir/ssh_host_ed25519_key"* "$dir/client_ed25519"*
ssh-keygen -q -t ed25519 -N '' -C brelt-standin-host -f "$dir/ssh_host_ed25519_key"
ssh-keygen -q -t ed25519 -N '' -C brelt-standin-client -f "$dir/client_ed25519"
cp "$dir/client_ed25519.pub" "$dir/authorized_keys"
# As root sshd needs its privilege-separation folder, which the system's own
# service creates at boot; an empty root-owned folder is all it wants.
if [[ $(id -u) == 0 && ! -d /run/sshd ]]; then mkdir -m 0755 /run/sshd; fi

free_port() {
  python3 -c "import socket, sys; s=socket.socket(socket.$family); s.bind((sys.argv[1], 0)); print(s.getsockname()[1])" \
    "$address"
}

# The login's home for the shell's start-up files: an empty folder, so remote
# commands never run whatever the machine's own ~/.bashrc does.
mkdir -p "$dir/home"

write_config() {
  cat >"$dir/sshd_config" <<CONF
Port $1
ListenAddress $address
HostKey $dir/ssh_host_ed25519_key
PidFile none
UsePAM no
StrictModes no
AuthorizedKeysFile $dir/authorized_keys
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
Subsystem sftp internal-sftp
SetEnv HOME=$dir/home
LogLevel INFO
CONF
}

# Another process may take the probed port before sshd binds it: then a new
# port, a few times.
for _ in 1 2 3 4 5; do
  port=$(free_port)
  write_config "$port"
  : >"$dir/sshd.log"
  "$sshd" -D -e -f "$dir/sshd_config" </dev/null >/dev/null 2>>"$dir/sshd.log" &
  pid=$!
  # Ready once sshd says it listens; a failed start ends the process first.
  deadline=$((SECONDS + 30))
  while kill -0 "$pid" 2>/dev/null && ! grep -q 'Server listening on' "$dir/sshd.log"; do
    ((SECONDS < deadline)) || break
    sleep 0.05
  done
  if kill -0 "$pid" 2>/dev/null && grep -q 'Server listening on' "$dir/sshd.log"; then
    echo "$pid" >"$dir/sshd.pid"
    echo "$port" >"$dir/port"
    if [[ -n $known ]]; then
      mkdir -p "$(dirname "$known")"
      chmod 700 "$(dirname "$known")"
      if ! ssh-keyscan -T 10 -t ed25519 -p "$port" "$address" >"$known.new" 2>/dev/null || [[ ! -s "$known.new" ]]; then
        rm -f "$known.new"
        kill "$pid"
        echo "start-sshd: ssh-keyscan не получил ключ сервера [$address]:$port" >&2
        exit 1
      fi
      chmod 600 "$known.new"
      mv -f "$known.new" "$known"
    fi
    echo "$port"
    exit 0
  fi
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  grep -q 'Bind to port' "$dir/sshd.log" || break
done
echo "start-sshd: sshd не запустился:" >&2
cat "$dir/sshd.log" >&2
exit 1
