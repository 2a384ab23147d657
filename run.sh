#!/usr/bin/env bash
# Builds the daemon and runs it in the foreground on a fresh copy of the simulated board
# (--simulated: on its device models).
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
targets=(quorvaled qvlctl qvl_update_keys)
if [ -f tools/qvlsim/CMakeLists.txt ]; then
  targets+=(qvlsim)
fi
cmake --build build --target "${targets[@]}"

board="$PWD/build/board"
rm -rf "$board"
cp -a sim/board "$board"
cp build/sim/update-keys/ca.pem "$board/etc/quorvale/update-trust.pem"

exec build/server/quorvaled --root "$board" --simulated --socket /run/quorvale/csf.sock "$@"
