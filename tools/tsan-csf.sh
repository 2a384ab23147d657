#!/usr/bin/env bash
# Builds the data-model engine's tests with ThreadSanitizer in a build directory of their own and runs
# them. Usage: tools/tsan-csf.sh [gtest arguments...]. TSAN_BUILD_DIR and TSAN_JOBS override the defaults.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${TSAN_BUILD_DIR:-build-tsan-csf}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVL_TSAN=ON -DQVL_SANITIZE=OFF \
  -DQVL_BENCH=OFF >/dev/null
cmake --build "$build" --target csf_tests -j "${TSAN_JOBS:-3}"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  "$build/platform/csf/tests/csf_tests" "$@"
