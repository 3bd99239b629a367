#!/usr/bin/env bash
# Installs what is missing, builds both builds and runs every test:
#   host debug build (AddressSanitizer + UndefinedBehaviorSanitizer): unit,
#     integration and browser tests, natively;
#   Windows x86-64 build (mingw-w64): the unit and integration tests under wine64;
#   libFuzzer harnesses, each for a short time.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs=$(nproc)

if [[ -f tests/browser/package.json ]]; then
  (cd tests/browser && npm install --no-audit --no-fund --loglevel=error >/dev/null)
fi

echo "== сборка host-debug" >&2
cmake --preset host-debug >/dev/null
cmake --build --preset host-debug -j"$jobs"
echo "== тесты host-debug" >&2
ctest --preset host-debug -j"$jobs"

echo "== сборка windows-release" >&2
cmake --preset windows-release >/dev/null
cmake --build --preset windows-release -j"$jobs"
echo "== тесты windows-release (wine64)" >&2
ctest --preset windows-release -j"$jobs"

echo "== фаззинг" >&2
bash scripts/fuzz.sh "${BRELT_FUZZ_SECONDS:-10}"
