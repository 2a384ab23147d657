#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test.
# Installs missing Debian packages first, so it works on a fresh Debian 12 machine.
set -uo pipefail
cd "$(dirname "$0")"

./tools/install-deps || exit 1

jobs=$(nproc)
build=build/test
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
# Forbidden include arrows between folders: reported first, and they fail the run.
python3 tools/layer-check/layer-check.py || status=1

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVL_SANITIZE=ON >/dev/null || exit 1
cmake --build "$build" -j "$jobs" || exit 1

ctest_log="$build/ctest-summary.log"
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600 2>&1 | tee "$ctest_log"
[ "${PIPESTATUS[0]}" -eq 0 ] || status=1

# The data-model engine's tests once more under ThreadSanitizer.
if [ -x tools/tsan-csf.sh ]; then
  TSAN_BUILD_DIR=build/tsan-csf TSAN_JOBS=$jobs ./tools/tsan-csf.sh || status=1
fi

# A short fixed-time run of every fuzz target.
if [ -x tools/fuzz.sh ]; then
  FUZZ_JOBS=$jobs ./tools/fuzz.sh 20 || status=1
fi

if [ $status -ne 0 ]; then
  echo "test.sh: FAILED"
else
  echo "test.sh: all tests passed"
fi
# ctest's own summary scrolls away behind the sanitizer and fuzzer runs: repeat it last.
summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$ctest_log" | tail -1)
if [ -n "$summary" ]; then
  failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$summary")
  total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$summary")
  echo "ctest: $((total - failed)) passed, $failed failed"
  # The names of the failed tests, so the run's last lines say what to look at.
  sed -n '/^The following tests FAILED:/,/^Errors while running CTest/p' "$ctest_log" | grep -v '^Errors while running CTest'
fi
exit $status
