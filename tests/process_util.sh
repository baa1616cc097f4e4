# shellcheck shell=bash
# Sourced by the shell tests that start the real program as a process
# (tests/process, tests/package, tests/window): failed checks counted, waiting
# for a condition, and the processes a test started ended by their ids.

failures=0
# fail CASE MESSAGE: reports a failed check and counts it; the test goes on.
fail() {
  echo "FAIL [$1]: $2"
  failures=$((failures + 1))
}

# finish WHAT: ends the test: with status 1 and the count of failures, or with
# "all WHAT cases passed".
finish() {
  if ((failures > 0)); then
    echo "$failures failure(s)"
    exit 1
  fi
  echo "all $1 cases passed"
}

# wait_for SECONDS COMMAND...: true once COMMAND succeeds within SECONDS.
wait_for() {
  local tries=$(($1 * 10))
  shift
  while ((tries-- > 0)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# stop_processes ID...: ends each process by its id (one that has ended
# already is passed over), then waits for those this shell started.
stop_processes() {
  local pid
  for pid in "$@"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
