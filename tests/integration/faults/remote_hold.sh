#!/bin/sh
# The ForceCommand of the fault tests' sshd: runs each client command as sshd
# would, and can stop a remote operation at a chosen step so that the test
# kills the server exactly there.
#
#   ForceCommand /bin/sh remote_hold.sh DIR
#
# DIR/hold, when present, is one line "WHEN NTH TEXT":
#   before N TEXT   the Nth command containing TEXT waits before it runs
#   after N TEXT    the Nth command containing TEXT runs, then waits before
#                   its exit status reaches the client
#   mv N TEXT       the Nth "mv" whose target ends with TEXT moves, then waits
#                   (commands find DIR/bin/mv, which the test makes, first on
#                   PATH; it calls this script with --mv DIR and mv's arguments)
#   cut N BYTES     the Nth sftp session (what scp speaks) hands the first
#                   BYTES bytes from the client to the sftp server, then waits
# Occurrences are counted in DIR/seen. A step that waits creates DIR/held and
# goes on only once DIR/release exists. Every command is appended to
# DIR/commands.log. The sftp subsystem arrives as "internal-sftp", which only
# sshd itself can run; the external sftp server stands in for it.
set -u

sftp=/usr/lib/openssh/sftp-server

nth_reached() {
  n=$(($(cat "$dir/seen" 2>/dev/null || echo 0) + 1))
  echo "$n" >"$dir/seen"
  [ "$n" -eq "$nth" ]
}

wait_here() {
  : >"$dir/held"
  while [ ! -f "$dir/release" ]; do sleep 0.05; done
}

read_hold() {
  when='' nth=0 text=''
  if [ -f "$dir/hold" ]; then read -r when nth text <"$dir/hold" || true; fi
}

if [ "${1:-}" = --mv ]; then
  dir=$2
  shift 2
  /bin/mv "$@" || exit
  eval "target=\${$#}"
  read_hold
  if [ "$when" = mv ]; then
    case $target in *"$text") nth_reached && wait_here ;; esac
  fi
  exit 0
fi

dir=$1
cmd=${SSH_ORIGINAL_COMMAND:-}
printf '%s\n' "$cmd" >>"$dir/commands.log"
[ "$cmd" = internal-sftp ] && cmd=$sftp
PATH="$dir/bin:$PATH"
export PATH
read_hold

case $when in
before)
  case $cmd in *"$text"*) nth_reached && wait_here ;; esac
  ;;
after)
  case $cmd in
  *"$text"*)
    if nth_reached; then
      /bin/sh -c "$cmd"
      rc=$?
      wait_here
      exit $rc
    fi
    ;;
  esac
  ;;
cut)
  if [ "$cmd" = "$sftp" ] && nth_reached; then
    # One byte a record: dd passes each on at once and counts exactly
    # (head buffers its output; dd with larger blocks counts short reads as
    # whole records).
    {
      dd bs=1 count="$text" status=none
      wait_here
      cat
    } | "$sftp"
    exit
  fi
  ;;
esac
exec /bin/sh -c "$cmd"
