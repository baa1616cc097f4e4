#!/usr/bin/env bash
# The background mode of the real program, each case in a home folder of its
# own, under faketime, with the stand-ins for launchctl first on PATH:
#   report  - a development build started at 10:30 runs a folder and writes a report;
#   home    - the same with a state file that lists the home folder (edited by
#             hand, say) beside a watched folder: the home folder is skipped
#             with its reason and nothing in it is removed;
#   trash   - a packaged copy moved into ~/.Trash/ removes its traces and ends,
#             once it has stayed there for the grace period;
#   trashes - the same, moved into the Trash of another volume (.Trashes/<uid>);
#   moved   - the same copy moved to another folder keeps everything and runs on;
#   deleted - a packaged copy that is deleted removes its traces and ends, once
#             it has stayed gone for the grace period;
#   updated - a packaged copy deleted and copied anew, as an update does, keeps
#             everything and runs on.
# The packaged copies run with their clock ten times as fast (sleeps too), so
# that the two minutes of the grace period pass in twelve seconds. The cases
# run side by side; the whole test takes about twenty seconds.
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

# start NAME TIME EXECUTABLE: runs EXECUTABLE --background at the faked TIME
# (as libfaketime reads it, for faketime -f: "@START" or "@START xRATE").
start() {
  local name=$1 time=$2 executable=$3
  HOME=$work/$name/home QUILLMERE_STANDIN_LOG=$work/$name/calls \
    faketime -f "$time" "$executable" --background >"$work/$name/out" 2>"$work/$name/err" &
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
start report '@2026-12-15 10:30:00' "$program"

# --- home --------------------------------------------------------------------
make_home home
home_dir=$work/home/home
mkdir -p "$home_dir/Documents" "$work/home/watched"
printf 'letter' >"$home_dir/Documents/letter.txt"
printf 'x' >"$work/home/watched/old.tmp"
cat >"$home_dir/Library/Application Support/Quillmere/app_state.json" <<EOF
{"folders": [{"path": "$home_dir", "rules": ["All"], "backgroundActive": true},
             {"path": "$work/home/watched", "rules": ["All"], "backgroundActive": true}],
 "rules": [{"name": "All", "action": "delete"}]}
EOF
start home '@2026-12-15 10:30:00' "$program"

# --- packaged copies, started outside the tick minutes, ten times as fast ----
packaged=(trash trashes moved deleted updated)
for name in "${packaged[@]}"; do
  make_home "$name"
  app=$(copy_bundle "$name")
  start "$name" '@2026-12-15 10:12:00 x10' "$app/Contents/MacOS/Quillmere"
done
for name in "${packaged[@]}"; do
  wait_for 10 started "$name" || fail "$name" "no start line: $(cat "$work/$name/out")"
done
mv "$work/trash/Applications/Quillmere.app" "$work/trash/home/.Trash/"
mkdir -p "$work/trashes/Volumes/Disk/.Trashes/501"
mv "$work/trashes/Applications/Quillmere.app" "$work/trashes/Volumes/Disk/.Trashes/501/"
mkdir -p "$work/moved/Elsewhere"
mv "$work/moved/Applications/Quillmere.app" "$work/moved/Elsewhere/"
rm -rf "$work/deleted/Applications/Quillmere.app" "$work/updated/Applications/Quillmere.app"
acted=$SECONDS
# The update's new copy arrives half a minute (of the program's clock) later.
sleep 3
cp -R "$bundle" "$work/updated/Applications/Quillmere.app"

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
  '                    "status": "deleted",' \
  '                    "path": "'"$watched"'/note.txt",' \
  '                    "status": "keep",' \
  '            "shown": false,' \
  '    "currentFolderPath": "'"$watched"'"'; do
  grep -qxF -- "$line" "$state" || fail report "state file lacks: $line"
done
# Each record ends with the identity of its entry.
[[ $(grep -Ec '^ {20}"identity": "[0-9]+-[0-9]+-[bc]-?[0-9]+"$' "$state") -eq 2 ]] ||
  fail report "identities: $(grep identity "$state")"
grep -Eqx '            "timestamp": "2026-12-15 10:30:[0-5][0-9]"' "$state" ||
  fail report "report timestamp: $(grep timestamp "$state")"

# --- home: checks ------------------------------------------------------------
state="$home_dir/Library/Application Support/Quillmere/app_state.json"
out=$work/home/out
wait_for 10 grep -q '"lastRun"' "$state" || fail home "no lastRun in the state file: $(cat "$out")"
grep -qxF "Background run skipped: Quillmere does not clean $home_dir: it is your home folder, which holds all your files. Choose a folder inside it, such as Downloads." \
  <(sed -E "s/^$time_prefix//" "$out") || fail home "no skip line: $(cat "$out")"
grep -qxF "Background deleted: $work/home/watched/old.tmp" <(sed -E "s/^$time_prefix//" "$out") ||
  fail home "the other folder did not run: $(cat "$out")"
[[ $(grep -c 'Background deleted' "$out") -eq 1 ]] || fail home "deleted more: $(cat "$out")"
[[ -e $home_dir/Documents/letter.txt ]] || fail home "Documents/letter.txt was deleted"
[[ -e $home_dir/Library/Logs/tarnwick_out.log ]] || fail home "the log was deleted"
[[ -e $home_dir/Library/LaunchAgents/com.user.tarnwick.plist ]] || fail home "the agent file was deleted"
missing "$work/home/watched/old.tmp" || fail home "old.tmp in the other folder was not deleted"
[[ $(grep -c '"lastRun"' "$state") -eq 1 ]] || fail home "the home folder has a lastRun: $(cat "$state")"

# --- trash, trashes and deleted: checks -------------------------------------
for name in trash trashes deleted; do
  home=$work/$name/home
  plist=$home/Library/LaunchAgents/com.user.tarnwick.plist
  wait_for 30 stopped "$name" || {
    fail "$name" "still running: $(cat "$work/$name/out")"
    continue
  }
  wait "${wrapper[$name]}"
  status=$?
  unset "wrapper[$name]"
  [[ $status -eq 0 ]] || fail "$name" "exit status $status"
  app=$work/$name/Applications/Quillmere.app
  expected="Starting tarnwick background scheduler...
App bundle gone or in the Trash ($app); its data is removed if it stays so for 120 seconds.
App bundle deleted or moved to Trash ($app). Cleaning up...
Deleted app support directory: $home/Library/Application Support/Quillmere
Deleted log file: $home/Library/Logs/tarnwick_out.log
Deleted log file: $home/Library/Logs/tarnwick_err.log
Spawned detached process to delete plist: $plist
Scheduler exiting."
  actual=$(sed -E "s/^$time_prefix//" "$work/$name/out")
  [[ $actual == "$expected" ]] || fail "$name" "output:
$(cat "$work/$name/out")"
  [[ $(grep -Ec "^$time_prefix" "$work/$name/out") -eq 8 ]] || fail "$name" "lines without time"
  # Not before the grace period of 120 seconds of the program's clock.
  gone_at=$(sed -n 2p "$work/$name/out" | grep -Eo '10:[0-9]{2}:[0-9]{2}')
  cleaned_at=$(sed -n 3p "$work/$name/out" | grep -Eo '10:[0-9]{2}:[0-9]{2}')
  seconds_of() { IFS=: read -r h m s <<<"$1" && echo $((10#$h * 3600 + 10#$m * 60 + 10#$s)); }
  (($(seconds_of "$cleaned_at") - $(seconds_of "$gone_at") >= 120)) ||
    fail "$name" "cleaned up at $cleaned_at, gone since $gone_at"
  missing "$home/Library/Application Support/Quillmere" || fail "$name" "support folder kept"
  missing "$home/Library/Logs/tarnwick_out.log" || fail "$name" "out log kept"
  missing "$home/Library/Logs/tarnwick_err.log" || fail "$name" "err log kept"
  [[ $(cat "$work/$name/calls" 2>/dev/null) == "launchctl unload $plist" ]] ||
    fail "$name" "launchctl calls: $(cat "$work/$name/calls" 2>/dev/null)"
  # The property list goes a second after the unload, by the detached child.
  wait_for 5 missing "$plist" || fail "$name" "property list kept"
done

# --- moved and updated: checks ----------------------------------------------
# Past the grace period of the updated copy, which was gone for a while.
while ((SECONDS - acted < 16)); do sleep 1; done
app=$work/updated/Applications/Quillmere.app
expected_moved="Starting tarnwick background scheduler...
App bundle moved to $work/moved/Elsewhere/Quillmere.app; keeping its data."
expected_updated="Starting tarnwick background scheduler...
App bundle gone or in the Trash ($app); its data is removed if it stays so for 120 seconds.
App bundle $app is back in place."
for name in moved updated; do
  home=$work/$name/home
  running "$name" || fail "$name" "ended: $(cat "$work/$name/out")"
  expected=expected_$name
  actual=$(sed -E "s/^$time_prefix//" "$work/$name/out")
  [[ $actual == "${!expected}" ]] || fail "$name" "output:
$(cat "$work/$name/out")"
  for file in "Library/Application Support/Quillmere/app_state.json" Library/Logs/tarnwick_out.log \
    Library/Logs/tarnwick_err.log Library/LaunchAgents/com.user.tarnwick.plist; do
    [[ -e $home/$file ]] || fail "$name" "$file removed"
  done
  missing "$work/$name/calls" || fail "$name" "launchctl called: $(cat "$work/$name/calls")"
done

if ((failures > 0)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "all background process cases passed"
