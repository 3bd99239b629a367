# Shared part of the stand-in Windows tools (POSIX sh). Each tool script sets
# TOOL and sources this file; the state lives in $BRELT_FAKE_STATE (the
# files are listed in README.md). The C++ stand-in (fake_tool.cpp) behaves the
# same for the Windows build.

fake_fail() {
  printf '%s\n' "$1" >&2
  exit "${2:-2}"
}

[ -n "${BRELT_FAKE_STATE:-}" ] || fake_fail "$TOOL (подделка): BRELT_FAKE_STATE не задан"
[ -d "$BRELT_FAKE_STATE" ] || fake_fail "$TOOL (подделка): нет папки $BRELT_FAKE_STATE"

FAKE_BIN=$(cd "$(dirname "$0")" && pwd)

# One write per call, so that calls running at once never interleave a line.
fake_log_call() {
  line=$TOOL
  tab=$(printf '\t')
  for arg in "$@"; do
    line=$line$tab$arg
  done
  printf '%s\n' "$line" >>"$BRELT_FAKE_STATE/calls.log"
}

# Answers from force-<tool>-<verb> when that file exists.
fake_forced() {
  force=$BRELT_FAKE_STATE/force-$TOOL-$1
  [ -f "$force" ] || return 0
  code=$(sed -n '1p' "$force")
  sed '1d' "$force"
  exit "${code:-1}"
}

# The stand-in Happ starts (as Happ.exe or as the handler of a happ:// link):
# a Happ already running stays as it is; otherwise it runs under a new
# process id, and the count of starts grows.
fake_happ_start() {
  [ -f "$BRELT_FAKE_STATE/happ" ] && return 0
  starts=0
  [ -f "$BRELT_FAKE_STATE/happ-starts" ] && starts=$(cat "$BRELT_FAKE_STATE/happ-starts")
  starts=$((starts + 1))
  printf '%s' "$starts" >"$BRELT_FAKE_STATE/happ-starts"
  printf '%s' "$((5000 + starts))" >"$BRELT_FAKE_STATE/happ"
}

# The browser opener's part (xdg-open; rundll32 in fake_tool.cpp): the page it
# was handed is copied to opened-page and the modes of the page and its folder
# are written to opened-modes ("600 700"), while the page still exists, and
# the process id of the program that started the opener to opener-parent.
# With hold-opener present it then creates opener-started and waits until
# release-opener exists (at most two minutes), like a browser slow to start.
fake_opened() {
  cp "$1" "$BRELT_FAKE_STATE/opened-page"
  printf '%s %s\n' "$(stat -c %a "$1")" "$(stat -c %a "$(dirname "$1")")" >"$BRELT_FAKE_STATE/opened-modes"
  printf '%s\n' "$PPID" >"$BRELT_FAKE_STATE/opener-parent"
  [ -e "$BRELT_FAKE_STATE/hold-opener" ] || return 0
  : >"$BRELT_FAKE_STATE/opener-started"
  waited=0
  while [ ! -e "$BRELT_FAKE_STATE/release-opener" ] && [ "$waited" -lt 1200 ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
}
