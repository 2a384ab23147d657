# shellcheck shell=bash
# A pool of background jobs for the test scripts (sourced, not run): at most SIZE at a time, each
# writing its output to a log of its own, printed whole when the job ends, so parallel runs keep
# their lines together.
#
#   source tools/job-pool.sh
#   pool_start SIZE LOG TAG command [arguments...]   # waits for room, then starts the command
#   pool_finish                                      # waits for every job
#   exit $pool_failed                                # 1 once any job ended with another status than 0

declare -A pool_tags=()  # pid -> tag
declare -A pool_logs=()  # pid -> log
pool_failed=0

# Waits for any one job, prints its log, and says when it failed. A job is looked for by its pid
# rather than with `wait -n`: the shell may have dropped a job that ended early from its job table
# (`wait -n` then no longer knows it), while `wait PID` still has its status.
pool_reap() {
  local pid status
  for (( ; ; )); do
    for pid in "${!pool_tags[@]}"; do
      if ! kill -0 "$pid" 2>/dev/null; then
        status=0
        wait "$pid" || status=$?
        cat "${pool_logs[$pid]}"
        if [ $status -ne 0 ]; then
          echo "${pool_tags[$pid]} FAILED (exit status $status)"
          pool_failed=1
        fi
        unset "pool_tags[$pid]" "pool_logs[$pid]"
        return
      fi
    done
    sleep 0.2
  done
}

pool_start() {
  local size=$1 log=$2 tag=$3
  shift 3
  while [ ${#pool_tags[@]} -ge "$size" ]; do
    pool_reap
  done
  "$@" >"$log" 2>&1 &
  pool_tags[$!]=$tag
  pool_logs[$!]=$log
}

pool_finish() {
  while [ ${#pool_tags[@]} -gt 0 ]; do
    pool_reap
  done
}
