#!/usr/bin/env bash
# Builds the daemon and runs it in the foreground on a fresh copy of the simulated board
# (--simulated: on its device models). It says where the log is and how to reach the daemon,
# then the daemon's log lines follow on the terminal.
#
#   ./run.sh                  # Ctrl-C stops it cleanly
#   build/tools/qvlctl/qvlctl --root build/board get unitStatus.0     # from another shell
#
# The board trusts the firmware-signing test CA that the build makes: packages signed with
# build/sim/update-keys/signer.pem and signer.key pass its check.
#
# Extra arguments are handed to quorvaled.
set -euo pipefail
cd "$(dirname "$0")"

tools/install-deps
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
targets=(quorvaled qvlctl qvl_update_keys qvl-dante-engine)
if [ -f tools/qvlsim/CMakeLists.txt ]; then
  targets+=(qvlsim)
fi
cmake --build build --target "${targets[@]}"

board="$PWD/build/board"
# The copy is laid afresh each time, but never from under a daemon that still runs on it (the
# daemon holds this lock while it runs).
if [ -e "$board/run/quorvaled.lock" ] && ! flock -n "$board/run/quorvaled.lock" true; then
  echo "run.sh: a quorvaled still runs on $board; stop it first (Ctrl-C in its terminal)" >&2
  exit 1
fi
rm -rf "$board"
# The same script lays the tests' boards: the trust store for signed packages, the stand-in Dante
# engine the board's Dante service ("/etc/init.d/dante") runs, the on-screen display's font.
sim/lay-board.sh "$board" build/sim/update-keys/ca.pem build/sim/dante-engine/qvl-dante-engine

cat <<EOF
quorvaled runs on a fresh copy of sim/board in $board
  log:     $board/var/log/quorvaled.log (its lines follow here too)
  serial:  screen $board/run/qvl-sim/ttyUL2 115200   (the far end of the unit's RS-232 port)
  qvlctl:  build/tools/qvlctl/qvlctl --root $board get unitStatus.0
           build/tools/qvlctl/qvlctl --root $board set unitMode.0=2
EOF
if [ -x build/tools/qvlsim/qvlsim ]; then
  echo "  qvlsim:  build/tools/qvlsim/qvlsim --root $board list"
fi
echo "  stop:    Ctrl-C"
echo

exec build/server/quorvaled --root "$board" --simulated --socket /run/quorvale/csf.sock "$@"
