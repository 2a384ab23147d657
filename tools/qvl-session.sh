#!/usr/bin/env bash
# Runs quorvaled on a fresh copy of sim/board and gives a shell (or runs one command) in
# which `qvlctl` talks to it. The daemon is stopped with SIGTERM and the copy removed at the
# end; the daemon's log is shown when it did not stop cleanly.
#
#   tools/qvl-session.sh                                   # interactive shell
#   tools/qvl-session.sh 'qvlctl get networkadapterIpAddress.%'
#
# Environment: QVL_BUILD (build folder, default build/test), QVL_KEEP_ROOT=1 keeps the copy.
set -uo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=${QVL_BUILD:-build/test}
daemon=$src/$build/server/quorvaled
client=$src/$build/tools/qvlctl/qvlctl
for program in "$daemon" "$client"; do
  if [ ! -x "$program" ]; then
    echo "qvl-session: $program is missing; build first (or set QVL_BUILD)" >&2
    exit 2
  fi
done

dir=$(mktemp -d /tmp/qvl-session-XXXXXX)
cp -a sim/board "$dir/board"
# The on-screen display's font (fonts-dejavu-core): the repository carries none.
mkdir -p "$dir/board/rfs/active/fonts"
cp /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf "$dir/board/rfs/active/fonts/SourceSansPro-Regular.ttf"
"$daemon" --root "$dir/board" --simulated >"$dir/daemon.log" 2>&1 &
pid=$!

finish() {
  kill -TERM "$pid" 2>/dev/null
  wait "$pid"
  local status=$?
  if [ $status -ne 0 ]; then
    echo "qvl-session: quorvaled exited with status $status; its log:" >&2
    cat "$dir/daemon.log" >&2
  fi
  if [ -z "${QVL_KEEP_ROOT:-}" ]; then rm -rf "$dir"; else echo "qvl-session: board kept in $dir/board" >&2; fi
}
trap finish EXIT

for _ in $(seq 300); do
  if "$client" --root "$dir/board" --timeout 1000 versions >/dev/null 2>&1; then
    break
  fi
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "qvl-session: quorvaled did not start" >&2
    exit 1
  fi
  sleep 0.1
done

export QVL_SESSION_ROOT=$dir/board QVL_SESSION_CLIENT=$client
qvlctl() { "$QVL_SESSION_CLIENT" --root "$QVL_SESSION_ROOT" "$@"; }
export -f qvlctl

if [ $# -gt 0 ]; then
  bash -c "$*"
  exit $?
fi
echo "qvl-session: quorvaled runs on $dir/board (log: $dir/daemon.log); 'exit' stops it."
PS1='qvl> ' bash --norc -i
