#!/usr/bin/env bash
# Builds test programs with ThreadSanitizer in a build directory of their own and runs them: the
# data-model engine and its server (client socket, worker threads), and the controllers whose
# engine callbacks and schedule jobs share state, the Dante bridge's two workers, and the NMOS
# node's event and callback threads.
# Usage: tools/tsan-csf.sh [gtest arguments...].
# TSAN_BUILD_DIR and TSAN_JOBS (the build's parallelism and how many test processes run at once)
# override the defaults; TSAN_TESTS (paths in the build tree, blank-separated) replaces the list
# below; TSAN_BUILD_ONLY=1 builds the programs and runs none.
set -euo pipefail
cd "$(dirname "$0")/.."

# Longest first, so the last shards to start are short ones: the NMOS node's test program (its
# process tests wait on real peers and registries) takes most of the run.
default_tests="server/nmos/nmos_tests server/video/video_tests platform/nmos/nmoslib_tests"
default_tests+=" platform/csfserver/csfserver_tests server/audio/dante/dante_tests"
default_tests+=" platform/csf/tests/csf_tests server/video/generator_tests"
read -r -a tests <<< "${TSAN_TESTS:-$default_tests}"
targets=()
for test in "${tests[@]}"; do
  targets+=("$(basename "$test")")
done

build=${TSAN_BUILD_DIR:-build-tsan-csf}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVL_TSAN=ON -DQVL_SANITIZE=OFF \
  -DQVL_BENCH=OFF -DQVL_UNITY=ON >/dev/null
cmake --build "$build" --target "${targets[@]}" -j "${TSAN_JOBS:-3}"
[ "${TSAN_BUILD_ONLY:-0}" = 1 ] && exit 0

# Each program runs in shards (GoogleTest's own sharding), TSAN_JOBS processes at a time, so the
# longest program does not run alone on one core; two shards a job even out shards that differ.
# Each shard writes a log of its own, printed once it has ended.
jobs=${TSAN_JOBS:-3}
shards=$((2 * jobs))
logs=$build/logs
mkdir -p "$logs"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
source tools/job-pool.sh
for test in "${tests[@]}"; do
  for ((shard = 0; shard < shards; shard++)); do
    tag="$(basename "$test")-shard$shard"
    pool_start "$jobs" "$logs/$tag.log" "tsan-csf.sh: $tag" \
      env GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$shard "$build/$test" "$@"
  done
done
pool_finish
exit $pool_failed
