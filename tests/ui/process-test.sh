#!/usr/bin/env bash
# The real program on a virtual X server (run under xvfb-run): the start-up log lines in order,
# a second start that shows the "already running" notice and exits 0 while the first keeps
# running, a restart after the first was killed with SIGKILL (each start in a data folder
# without a repository showing the setup wizard first), a clean exit with code 0 and the
# closing log line, and the same exit from the window's close button, since the virtual display
# has no tray. Without a display the program says so in one line instead of aborting.
#
# The program is copied alone into a fresh folder: nothing may be written beside it. Its log
# and databases go to the user's data folder ($XDG_DATA_HOME/brimlow), which must be 0700 with
# every file in it 0600, and a settings store left beside the executable by an earlier build
# moves there at the first start. Its lock file goes to a private run-time folder of the test,
# its opened versions to a private temporary folder: a start removes the version folders a
# killed run left there, never those of the instance that is running. A settings file cut to
# 0 bytes is named in a warning at the next start and kept aside, not read as a first start.
# The wizard's first save, made after another program read the database and after a start with
# another run-time folder was turned away, outlives kill -9, and the next start uses it.
set -euo pipefail

program=$1
work=$(mktemp -d)
umask 022
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; [ -f "$log" ] && sed 's/^/  log: /' "$log" >&2; exit 1; }

mkdir "$work/bin"
cp "$program" "$work/bin/brimlow"
mkdir -m 0700 "$work/run" "$work/home" "$work/tmp"
export XDG_RUNTIME_DIR=$work/run HOME=$work/home XDG_CONFIG_HOME=$work/home/.config \
  XDG_DATA_HOME=$work/home/.local/share TZ=UTC LC_ALL=C.UTF-8 TMPDIR=$work/tmp
unset QT_QPA_PLATFORM
data=$XDG_DATA_HOME/brimlow
log=$data/brimlow_qt.log

# An earlier build's settings store beside the executable, readable by others as it was then.
sqlite3 "$work/bin/brimlow_settings.db" \
  "CREATE TABLE config (key TEXT PRIMARY KEY, value TEXT);
   INSERT INTO config VALUES ('sources', '/home/earlier/Documents');"
chmod 0644 "$work/bin/brimlow_settings.db"

# A version folder that a killed run left behind, read-only as a snapshot may restore it.
mkdir -p "$TMPDIR/brimlow-version-dead01/docs"
echo "old version" >"$TMPDIR/brimlow-version-dead01/docs/old.txt"
chmod 0400 "$TMPDIR/brimlow-version-dead01/docs/old.txt"
chmod 0500 "$TMPDIR/brimlow-version-dead01/docs" "$TMPDIR/brimlow-version-dead01"

# waits up to 20 s (or the seconds given second) for a log line matching the pattern
wait_for_log() {
  for _ in $(seq $((${2:-20} * 10))); do
    grep -q -- "$1" "$log" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "no log line matching '$1'"
}

# The data folder holds no repository, so each start shows the setup wizard before the window
# (SCREENSHOT=path keeps a picture of it); Escape dismisses it, stores nothing, and the window
# follows.
dismiss_wizard() {
  local wizard
  wizard=$(timeout 30 xdotool search --all --sync --onlyvisible --pid "$1" --name '^Brimlow Setup$' |
    head -1) || fail "no setup wizard on a start without a repository"
  ! grep -q -- "MainWindow shown — pid=$1" "$log" || fail "the window came before the wizard"
  [ -z "${SCREENSHOT:-}" ] || import -window root "$SCREENSHOT"
  xdotool windowfocus --sync "$wizard" key Escape
}

# waits up to 20 s for the process to end; its exit code in $status
wait_exit() {
  for _ in $(seq 200); do
    if ! kill -0 "$1" 2>/dev/null; then
      set +e; wait "$1"; status=$?; set -e
      return 0
    fi
    sleep 0.1
  done
  fail "process $1 did not end"
}

# --- no display: one clear line, no abort ---
set +e
env -u DISPLAY -u WAYLAND_DISPLAY "$work/bin/brimlow" >"$work/nodisplay.out" 2>&1
status=$?
set -e
[ "$status" -eq 1 ] || fail "without a display the exit code was $status"
grep -q "xvfb-run make run" "$work/nodisplay.out" || fail "no hint about xvfb-run"
[ "$(wc -l <"$work/nodisplay.out")" -eq 1 ] || fail "more than one line without a display"

# --- first start ---
"$work/bin/brimlow" >"$work/first.out" 2>&1 &
first=$!
pids+=("$first")
dismiss_wizard "$first"
wait_for_log "MainWindow shown — pid=$first"
expected=("Creating MainWindow..." "MainWindow: setupTaskService..." "MainWindow: setupUi..."
  "MainWindow: creating StatusPage..." "MainWindow: all pages created"
  "MainWindow: setting up status bar..." "MainWindow: setupUi done"
  "MainWindow created, calling show()..." "MainWindow shown — pid=$first")
previous=0
for line in "${expected[@]}"; do
  at=$(grep -n -F -- "[Main] [INFO] $line" "$log" | head -1 | cut -d: -f1)
  [ -n "$at" ] || fail "missing start-up line '$line'"
  [ "$at" -gt "$previous" ] || fail "start-up line '$line' out of order"
  previous=$at
done

# --- the files: nothing beside the program, everything in the private data folder ---
# Checked while the program runs, so the databases' -wal and -shm files are there too.
private_files() {
  [ "$(ls -A "$work/bin")" = "brimlow" ] || fail "written beside the program: $(ls -A "$work/bin")"
  [ "$(stat -c %a "$data")" = "700" ] || fail "data folder mode $(stat -c %a "$data")"
  local open
  open=$(find "$data" -mindepth 1 \( -type d -o ! -perm 0600 \) -printf '%m %p\n')
  [ -z "$open" ] || fail "not private to the user: $open"
}
for f in brimlow_settings.db brimlow_settings.db-wal brimlow_search.db brimlow_qt.log; do
  [ -f "$data/$f" ] || fail "no $f in the data folder"
done
private_files
[ "$(sqlite3 "$data/brimlow_settings.db" "SELECT value FROM config WHERE key = 'sources'")" = \
  "/home/earlier/Documents" ] || fail "the earlier settings store did not move to the data folder"
[ ! -e "$TMPDIR/brimlow-version-dead01" ] || fail "a killed run's version folder was kept"

# A version folder of the running first instance, as an opened version makes it.
mkdir -m 0700 "$TMPDIR/brimlow-version-live01"

# --- second start: the notice, answered with Enter, then exit 0; the first runs on ---
lines_before=$(wc -l <"$log")
"$work/bin/brimlow" >"$work/second.out" 2>&1 &
second=$!
pids+=("$second")
notice=$(timeout 20 xdotool search --all --sync --onlyvisible --pid "$second" --name '^Brimlow$' | head -1) ||
  fail "the second start showed no notice"
xdotool windowfocus --sync "$notice" key Return
wait_exit "$second"
[ "$status" -eq 0 ] || fail "the second start ended with $status"
kill -0 "$first" 2>/dev/null || fail "the first instance ended"
[ "$(wc -l <"$log")" -eq "$lines_before" ] || fail "the second start wrote to the log"
[ -d "$TMPDIR/brimlow-version-live01" ] || fail "the second start removed the running one's folder"

# --- a killed first instance does not block the next start ---
kill -9 "$first"
wait_exit "$first"
"$work/bin/brimlow" >"$work/third.out" 2>&1 &
third=$!
pids+=("$third")
dismiss_wizard "$third"
wait_for_log "MainWindow shown — pid=$third"
[ ! -e "$TMPDIR/brimlow-version-live01" ] || fail "the killed instance's version folder was kept"

# --- the exit path: code 0 and the closing line last ---
kill -TERM "$third"
wait_exit "$third"
[ "$status" -eq 0 ] || fail "exit ended with code $status"
last=$(grep "\[Main\]" "$log" | tail -1)
[[ "$last" == *"[Main] [INFO] Exiting — return code=0" ]] || fail "last line was '$last'"

# --- no tray on this display: the title bar's close button ends the program the same way ---
"$work/bin/brimlow" >"$work/fourth.out" 2>&1 &
fourth=$!
pids+=("$fourth")
dismiss_wizard "$fourth"
wait_for_log "MainWindow shown — pid=$fourth"
window=$(timeout 20 xdotool search --all --sync --onlyvisible --pid "$fourth" --name '^Brimlow v1.3.0$' |
  head -1) || fail "no main window"
# The close button is the last 40 pixels of the 36-pixel title bar, at the window's right edge.
xdotool mousemove --window "$window" 1180 18 click 1
wait_exit "$fourth"
[ "$status" -eq 0 ] || fail "closing the window ended with code $status"
last=$(grep "\[Main\]" "$log" | tail -1)
[[ "$last" == *"[Main] [INFO] Exiting — return code=0" ]] || fail "last line was '$last'"
private_files

# --- a settings file cut to 0 bytes: named in a warning, kept aside, then the wizard ---
sqlite3 "$data/brimlow_settings.db" "INSERT OR REPLACE INTO config VALUES ('repo_path', '/srv/x')"
: >"$data/brimlow_settings.db"
rm -f "$data/brimlow_settings.db-wal" "$data/brimlow_settings.db-shm"
"$work/bin/brimlow" >"$work/fifth.out" 2>&1 &
fifth=$!
pids+=("$fifth")
wait_for_log "brimlow_settings.db is damaged (the file is empty (0 bytes)); kept as"
warning=$(timeout 30 xdotool search --sync --onlyvisible --pid "$fifth" --name '^brimlow$' | head -1) ||
  fail "no warning about the empty settings file"
! grep -q -- "MainWindow shown — pid=$fifth" "$log" || fail "the window came before the warning"
[ -z "${SETTINGS_SCREENSHOT:-}" ] || import -window root "$SETTINGS_SCREENSHOT"
xdotool windowfocus --sync "$warning" key Return
dismiss_wizard "$fifth"
wait_for_log "MainWindow shown — pid=$fifth"
aside=$(find "$data" -name 'brimlow_settings.db.damaged-*' | head -1)
[ -n "$aside" ] && [ ! -s "$aside" ] || fail "the empty settings file was not kept aside"
kill -TERM "$fifth"
wait_exit "$fifth"
[ "$status" -eq 0 ] || fail "the start after the empty settings file ended with code $status"

# --- what the program committed outlives kill -9, whoever opened the database meanwhile ---
# While the wizard is up the store is open already. Another program reads the database and a
# second start (with another run-time folder, so only the data folder's lock can stop it) shows
# its notice; then the wizard's first save is made, and the program is killed.
mkdir -m 0700 "$work/run2" "$work/source"
"$work/bin/brimlow" >"$work/sixth.out" 2>&1 &
sixth=$!
pids+=("$sixth")
wizard=$(timeout 30 xdotool search --all --sync --onlyvisible --pid "$sixth" --name '^Brimlow Setup$' |
  head -1) || fail "no setup wizard on a start without a repository"
sqlite3 -cmd ".timeout 10000" "$data/brimlow_settings.db" "SELECT count(*) FROM config" >/dev/null ||
  fail "another program could not read the settings database"
XDG_RUNTIME_DIR=$work/run2 "$work/bin/brimlow" >"$work/seventh.out" 2>&1 &
seventh=$!
pids+=("$seventh")
notice=$(timeout 20 xdotool search --all --sync --onlyvisible --pid "$seventh" --name '^Brimlow$' |
  head -1) || fail "a start with another run-time folder showed no notice"
xdotool windowfocus --sync "$notice" key Return
wait_exit "$seventh"
[ "$status" -eq 0 ] || fail "the start with another run-time folder ended with $status"
# Location, Next, password, Next, folder to back up, Finish: a new repository and its settings.
xdotool windowfocus --sync "$wizard" type "$work/repo"
xdotool key Return
xdotool type "secret"
xdotool key Return
xdotool type "$work/source"
xdotool key Return
# Creating the repository derives its key: slow on a busy machine.
wait_for_log "MainWindow shown — pid=$sixth" 90
kill -9 "$sixth"
wait_exit "$sixth"
stored() { sqlite3 "$data/brimlow_settings.db" "SELECT value FROM config WHERE key = '$1'"; }
[ "$(stored repo_path)" = "$work/repo" ] || fail "the wizard's repository was lost: '$(stored repo_path)'"
[ "$(stored sources)" = "$work/source" ] || fail "the wizard's source was lost: '$(stored sources)'"
"$work/bin/brimlow" >"$work/eighth.out" 2>&1 &
eighth=$!
pids+=("$eighth")
wait_for_log "MainWindow shown — pid=$eighth"
! xdotool search --all --onlyvisible --pid "$eighth" --name '^Brimlow Setup$' >/dev/null ||
  fail "the wizard came again after the kill"
kill -TERM "$eighth"
wait_exit "$eighth"
[ "$status" -eq 0 ] || fail "the start after the kill ended with code $status"
private_files
echo "process test passed"
