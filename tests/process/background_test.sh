#!/usr/bin/env bash
# The background mode of the real program, each case in a home folder of its
# own, under faketime, with the stand-ins for launchctl first on PATH:
#   report  - a development build started at 10:30 runs a folder and writes a report;
#   trash   - a packaged copy moved into ~/.Trash/ removes its traces and ends;
#   moved   - the same copy moved to another folder keeps everything and runs on;
#   deleted - a packaged copy that is deleted removes its traces and ends.
# The cases run side by side; the whole test takes about a loop period.
# Usage: background_test.sh PROGRAM BUNDLE STANDINS_DIR
set -u

program=$1
bundle=$2
standins=$3

work=$(mktemp -d /tmp/quillmere-process-XXXXXX)
declare -A wrapper
failures=0

stop_all() {
  for name in "${!wrapper[@]}"; do
    # faketime runs the program as its child; stop that child by its id.
    local child
    child=$(pgrep -P "${wrapper[$name]}" || true)
    [[ -n $child ]] && kill $child 2>/dev/null
    kill "${wrapper[$name]}" 2>/dev/null
  done
  wait 2>/dev/null
  rm -rf "$work"
}
trap stop_all EXIT

fail() {
  echo "FAIL [$1]: $2"
  failures=$((failures + 1))
}

export TZ=XST-3 NO_FAKE_STAT=1
export PATH="$standins:$PATH"
unset QUILLMERE_STANDIN_STDERR QUILLMERE_STANDIN_STATUS

# A home folder with the traces of an installation: state, logs, agent.
make_home() {
  local home=$work/$1/home
  mkdir -p "$home/Library/Application Support/Quillmere" "$home/Library/Logs" \
    "$home/Library/LaunchAgents" "$home/.Trash"
  printf '{}' >"$home/Library/Application Support/Quillmere/app_state.json"
  printf 'out\n' >"$home/Library/Logs/tarnwick_out.log"
  printf 'err\n' >"$home/Library/Logs/tarnwick_err.log"
  printf '<plist/>\n' >"$home/Library/LaunchAgents/com.user.tarnwick.plist"
}

# start NAME TIME EXECUTABLE: runs EXECUTABLE --background at the faked TIME.
start() {
  local name=$1 time=$2 executable=$3
  HOME=$work/$name/home QUILLMERE_STANDIN_LOG=$work/$name/calls \
    faketime "$time" "$executable" --background >"$work/$name/out" 2>"$work/$name/err" &
  wrapper[$name]=$!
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

running() { kill -0 "${wrapper[$1]}" 2>/dev/null; }
stopped() { ! running "$1"; }
started() { grep -q 'Starting tarnwick background scheduler' "$work/$1/out"; }
missing() { [[ ! -e $1 ]]; }

# A packaged copy of the application in the case's own Applications folder.
copy_bundle() {
  mkdir -p "$work/$1/Applications"
  cp -R "$bundle" "$work/$1/Applications/Quillmere.app"
  echo "$work/$1/Applications/Quillmere.app"
}

time_prefix='\[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]{6})?\] '

# --- report ----------------------------------------------------------------
make_home report
watched=$work/report/watched
mkdir -p "$watched"
printf 'x' >"$watched/old.tmp"
printf 'x' >"$watched/note.txt"
cat >"$work/report/home/Library/Application Support/Quillmere/app_state.json" <<EOF
{"folders": [{"path": "$watched", "rules": ["All", "Temp"], "backgroundActive": true}],
 "rules": [{"name": "Temp", "namePattern": "*.tmp", "action": "delete"},
           {"name": "All", "action": "keep"}]}
EOF
start report '2026-12-15 10:30:00' "$program"

# --- trash, moved, deleted: packaged copies, started outside the tick minutes
for name in trash moved deleted; do
  make_home "$name"
  app=$(copy_bundle "$name")
  start "$name" '2026-12-15 10:12:00' "$app/Contents/MacOS/Quillmere"
done
for name in trash moved deleted; do
  wait_for 10 started "$name" || fail "$name" "no start line: $(cat "$work/$name/out")"
done
mv "$work/trash/Applications/Quillmere.app" "$work/trash/home/.Trash/"
mkdir -p "$work/moved/Elsewhere"
mv "$work/moved/Applications/Quillmere.app" "$work/moved/Elsewhere/"
rm -rf "$work/deleted/Applications/Quillmere.app"

# --- report: checks ---------------------------------------------------------
state="$work/report/home/Library/Application Support/Quillmere/app_state.json"
wait_for 10 grep -q '"lastRun"' "$state" || fail report "no lastRun in the state file"
out=$work/report/out
grep -Eq "^\[2026-12-15T10:30:[0-5][0-9](\.[0-9]{6})?\] Starting tarnwick background scheduler\.\.\.\$" "$out" ||
  fail report "start line: $(head -1 "$out")"
grep -Eq "^\[2026-12-15T10:30:[0-5][0-9](\.[0-9]{6})?\] Background deleted: $watched/old\.tmp\$" "$out" ||
  fail report "deletion line: $(cat "$out")"
[[ $(wc -l <"$out") -eq 2 ]] || fail report "unexpected output: $(cat "$out")"
missing "$watched/old.tmp" || fail report "old.tmp was not deleted"
[[ -e $watched/note.txt ]] || fail report "note.txt was deleted"
for line in \
  '            "lastRun": "2026-12-15 10:30:00"' \
  '            "folderPath": "'"$watched"'",' \
  '                    "path": "'"$watched"'/old.tmp",' \
  '                    "status": "deleted"' \
  '                    "path": "'"$watched"'/note.txt",' \
  '                    "status": "keep"' \
  '            "shown": false,' \
  '    "currentFolderPath": "'"$watched"'"'; do
  grep -qxF -- "$line" "$state" || fail report "state file lacks: $line"
done
grep -Eqx '            "timestamp": "2026-12-15 10:30:[0-5][0-9]"' "$state" ||
  fail report "report timestamp: $(grep timestamp "$state")"

# --- trash and deleted: checks ------------------------------------------------
for name in trash deleted; do
  home=$work/$name/home
  plist=$home/Library/LaunchAgents/com.user.tarnwick.plist
  wait_for 15 stopped "$name" || {
    fail "$name" "still running: $(cat "$work/$name/out")"
    continue
  }
  wait "${wrapper[$name]}"
  status=$?
  unset "wrapper[$name]"
  [[ $status -eq 0 ]] || fail "$name" "exit status $status"
  app=$work/$name/Applications/Quillmere.app
  expected="Starting tarnwick background scheduler...
App bundle deleted or moved to Trash ($app). Cleaning up...
Deleted app support directory: $home/Library/Application Support/Quillmere
Deleted log file: $home/Library/Logs/tarnwick_out.log
Deleted log file: $home/Library/Logs/tarnwick_err.log
Spawned detached process to delete plist: $plist
Scheduler exiting."
  actual=$(sed -E "s/^$time_prefix//" "$work/$name/out")
  [[ $actual == "$expected" ]] || fail "$name" "output:
$(cat "$work/$name/out")"
  [[ $(grep -Ec "^$time_prefix" "$work/$name/out") -eq 7 ]] || fail "$name" "lines without time"
  missing "$home/Library/Application Support/Quillmere" || fail "$name" "support folder kept"
  missing "$home/Library/Logs/tarnwick_out.log" || fail "$name" "out log kept"
  missing "$home/Library/Logs/tarnwick_err.log" || fail "$name" "err log kept"
  [[ $(cat "$work/$name/calls" 2>/dev/null) == "launchctl unload $plist" ]] ||
    fail "$name" "launchctl calls: $(cat "$work/$name/calls" 2>/dev/null)"
  # The property list goes a second after the unload, by the detached child.
  wait_for 5 missing "$plist" || fail "$name" "property list kept"
done

# --- moved: checks ----------------------------------------------------------
# By now its second pass, the one that finds the bundle gone, has run too.
sleep 2
home=$work/moved/home
running moved || fail moved "ended: $(cat "$work/moved/out")"
expected="Starting tarnwick background scheduler...
App bundle moved to $work/moved/Elsewhere/Quillmere.app; keeping its data."
actual=$(sed -E "s/^$time_prefix//" "$work/moved/out")
[[ $actual == "$expected" ]] || fail moved "output:
$(cat "$work/moved/out")"
for file in "Library/Application Support/Quillmere/app_state.json" Library/Logs/tarnwick_out.log \
  Library/Logs/tarnwick_err.log Library/LaunchAgents/com.user.tarnwick.plist; do
  [[ -e $home/$file ]] || fail moved "$file removed"
done
missing "$work/moved/calls" || fail moved "launchctl called: $(cat "$work/moved/calls")"

if ((failures > 0)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "all background process cases passed"
