#!/usr/bin/env bash
# Lays a copy of the simulated board as quorvaled runs on it: the file tree of sim/board, links
# as links, plus what the repository does not carry and the build makes or the host has.
# ./run.sh lays its board with this script and so do the tests (TestBoardRoot), so the board a
# person tries is the one the tests try.
#
#   sim/lay-board.sh BOARD TRUST_CA [DANTE_ENGINE]
#
# BOARD: folder to lay the board in, made when missing (an existing one is laid over; the caller
# empties it when it wants a fresh board). TRUST_CA: the firmware-signing test CA the build makes
# (build/sim/update-keys/ca.pem), the board's trust store for update packages. DANTE_ENGINE: the
# stand-in Dante engine the build makes, which the board's Dante service ("/etc/init.d/dante")
# runs; left out, the board has none and its Dante service fails to start.
#
# A copy that fails ends the script with a message and status 1.
set -euo pipefail

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: $0 BOARD TRUST_CA [DANTE_ENGINE]" >&2
  exit 2
fi
board=$1
trust=$2
engine=${3:-}
tree="$(cd "$(dirname "$0")" && pwd)/board"
# The on-screen display's font: the repository carries none, so DejaVu Sans (fonts-dejavu-core)
# stands in for the unit's.
font=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf

fail() {
  echo "lay-board: $*" >&2
  exit 1
}

mkdir -p "$board" || fail "cannot make $board"
cp -a "$tree/." "$board/" || fail "cannot copy $tree to $board"
cp "$trust" "$board/etc/quorvale/update-trust.pem" ||
  fail "cannot copy the update CA $trust (built by the qvl_update_keys target)"
if [ -n "$engine" ]; then
  mkdir -p "$board/usr/lib/qvl-sim"
  cp "$engine" "$board/usr/lib/qvl-sim/dante-engine" ||
    fail "cannot copy the Dante engine $engine (built by the qvl-dante-engine target)"
fi
mkdir -p "$board/rfs/active/fonts"
cp "$font" "$board/rfs/active/fonts/SourceSansPro-Regular.ttf" ||
  fail "cannot copy the font $font (fonts-dejavu-core, see tools/install-deps)"
