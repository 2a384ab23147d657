#!/usr/bin/env bash
# Builds the tests of the data-model engine and of its server (client socket, worker threads) with
# ThreadSanitizer in a build directory of their own and runs them. Usage: tools/tsan-csf.sh
# [gtest arguments...]. TSAN_BUILD_DIR and TSAN_JOBS override the defaults.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${TSAN_BUILD_DIR:-build-tsan-csf}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVL_TSAN=ON -DQVL_SANITIZE=OFF \
  -DQVL_BENCH=OFF >/dev/null
cmake --build "$build" --target csf_tests csfserver_tests -j "${TSAN_JOBS:-3}"
for tests in platform/csf/tests/csf_tests platform/csfserver/csfserver_tests; do
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" "$build/$tests" "$@"
done
