#!/usr/bin/env bash
# Installs every Debian package that both builds and all tests need.
# Does nothing when they are all present already.
set -euo pipefail

pkgs=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools
  wine64 wine
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libgcrypt20-dev libgcrypt-mingw-w64-dev
  zlib1g-dev libz-mingw-w64-dev
  libfmt-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang-16 libclang-rt-16-dev
  zbar-tools qrencode
  chromium openssh-server openssh-client
  nodejs npm
  procps psmisc ccache
)

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# node and npm may come from outside Debian on a developer machine; a working
# node is enough, so don't ask apt for them when one is on PATH.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do
    [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p")
  done
  missing=("${filtered[@]}")
fi

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "установка пакетов: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
