#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test, then
# the threaded core under ThreadSanitizer and a short run of every fuzz target.
# Installs missing Debian packages first, so it works on a fresh Debian 12 machine.
set -uo pipefail
cd "$(dirname "$0")"
top=$PWD

# Stage wall times, printed as a table at the end so a slower run shows at once what grew.
stage_names=()
stage_seconds=()
stage_started=0
begin_stage() { stage_started=$SECONDS; stage_names+=("$1"); }
end_stage() { stage_seconds+=($((SECONDS - stage_started))); }

begin_stage dependencies
./tools/install-deps || exit 1
end_stage

jobs=$(nproc)
build=build/test
# The ThreadSanitizer and fuzz scripts' build folder and parallelism, for their builds and runs.
export TSAN_BUILD_DIR=build/tsan-csf TSAN_JOBS=$jobs FUZZ_JOBS=$jobs
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# One compiler cache for every clone on the machine: paths under the clone's top are hashed
# relative to it and the working folder is left out, so CI's fresh clone in another folder hits
# what the developer's own build stored. The size holds the sanitizer, ThreadSanitizer and fuzz
# builds together. An empty cache only makes the run slower.
export CCACHE_BASEDIR=$top
export CCACHE_NOHASHDIR=true
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-25G}
ccache --zero-stats >/dev/null 2>&1 || true

status=0
# Forbidden include arrows between folders: reported first, and they fail the run.
python3 tools/layer-check/layer-check.py || status=1

begin_stage "sanitizer build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVL_SANITIZE=ON -DQVL_UNITY=ON >/dev/null || exit 1
cmake --build "$build" -j "$jobs" || exit 1
end_stage

# The ThreadSanitizer and fuzz builds need nothing of ctest's: they build beside it at the lowest
# CPU priority, on the time its tests leave idle while they wait on streams and timers, and their
# stages below then only run what was built. A build that fails here fails again in its stage,
# which shows the error in its place.
extra_log=build/extra-builds.log
extra_seconds_file=build/extra-builds.seconds
rm -f "$extra_seconds_file"
(
  started=$SECONDS
  nice -n 19 env TSAN_BUILD_ONLY=1 ./tools/tsan-csf.sh && nice -n 19 env FUZZ_BUILD_ONLY=1 ./tools/fuzz.sh
  built=$?
  echo $((SECONDS - started)) >"$extra_seconds_file"
  exit $built
) >"$extra_log" 2>&1 &
extra_pid=$!
# An interrupted run leaves no build behind.
kill_tree() {
  local child
  for child in $(pgrep -P "$1"); do kill_tree "$child"; done
  kill "$1" 2>/dev/null
}
trap 'kill_tree "$extra_pid"' EXIT

begin_stage ctest
ctest_log="$build/ctest-summary.log"
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600 2>&1 | tee "$ctest_log"
[ "${PIPESTATUS[0]}" -eq 0 ] || status=1
end_stage

# What the builds still have to do once ctest has ended (nothing, when the cache is warm).
begin_stage "builds after ctest"
if ! wait "$extra_pid"; then
  echo "test.sh: the ThreadSanitizer or fuzz build beside ctest failed; its last lines:"
  tail -20 "$extra_log"
fi
trap - EXIT
end_stage

# The data-model engine's tests once more under ThreadSanitizer.
begin_stage ThreadSanitizer
./tools/tsan-csf.sh || status=1
end_stage

# A short fixed-time run of every fuzz target.
begin_stage fuzz
./tools/fuzz.sh 20 || status=1
end_stage

echo
echo "test.sh: wall time of each stage on $jobs cores"
total=0
for i in "${!stage_names[@]}"; do
  printf '  %-18s %4d:%02d\n' "${stage_names[$i]}" $((stage_seconds[i] / 60)) $((stage_seconds[i] % 60))
  total=$((total + stage_seconds[i]))
done
printf '  %-18s %4d:%02d\n' total $((total / 60)) $((total % 60))
if [ -s "$extra_seconds_file" ]; then
  extra=$(cat "$extra_seconds_file")
  printf '  the ThreadSanitizer and fuzz builds took %d:%02d from the start of ctest\n' \
    $((extra / 60)) $((extra % 60))
fi
echo "test.sh: compiler cache of this run"
ccache --show-stats 2>/dev/null | grep -E '^ *(Hits|Misses|Cache size)' | sed 's/^ */  /'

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
  # And where they failed: each failed check's place and the lines that explain it.
  if [ "$failed" -gt 0 ]; then
    echo "test.sh: the failed checks"
    # A ctest test may be a whole suite: the GoogleTest cases that failed in it.
    grep -E '^\[  FAILED  \] [^ ]+ \(' "$ctest_log" | sort -u | head -30
    grep -E -A4 ': Failure$|ERROR: (Address|Leak|Thread)Sanitizer|runtime error:' "$ctest_log" | cut -c1-200 | head -60
  fi
fi
exit $status
