#!/usr/bin/env bash
# Smoke test of brimlow-bench, driven the way the benchmark scripts drive it: results as JSON on
# standard output, failures as "error: <code> <message>: <detail>" in the last line of standard
# error with a non-zero exit, the password never echoed. Usage: HarnessSmokeTest.sh BENCH
set -u

bench=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
password="smoke-test-password-4711"
wrong_password="not-the-password-0815"
repo="$work/repo"
out="$work/stdout"
err="$work/stderr"

failed() {
  echo "FAIL: $*" >&2
  echo "  exit status: $rc" >&2
  echo "  stdout: $(head -c 600 "$out")" >&2
  echo "  stderr (last lines): $(tail -n 3 "$err")" >&2
  failures=$((failures + 1))
}

# invoke PASSWORD ARGS...: runs the harness with that password (none when empty); sets rc and
# keeps everything it printed in the transcript.
invoke() {
  local secret=$1
  shift
  if [ -n "$secret" ]; then
    BRIMLOW_PASSWORD=$secret "$bench" "$@" >"$out" 2>"$err"
  else
    env -u BRIMLOW_PASSWORD "$bench" "$@" >"$out" 2>"$err"
  fi
  rc=$?
  cat "$out" "$err" >>"$work/transcript"
}

run() { invoke "$password" "$@"; }

expect_ok() {
  [ "$rc" -eq 0 ] || failed "$1: expected success"
}

# expect_error DESCRIPTION CODE: failed with that engine code in the stated form, nothing on
# standard output.
expect_error() {
  local last
  last=$(tail -n 1 "$err")
  if [ "$rc" -eq 0 ] || ! [[ $last =~ ^error:\ $2\ [^:]+:\ .*$ ]] || [ -s "$out" ]; then
    failed "$1: expected 'error: $2 <message>: <detail>'"
  fi
}

expect_stdout_has() {
  grep -qF -- "$2" "$out" || failed "$1: stdout lacks $2"
}

# --- arguments and password ----------------------------------------------------------------
invoke "" snapshots "$repo"
expect_error "no password" 2

run frobnicate "$repo"
expect_error "unknown subcommand" 1
run cat "$repo" latest /a 5
expect_error "offset without length" 1

# --- an empty repository -------------------------------------------------------------------
run init "$repo"
expect_ok "init"
expect_stdout_has "init" "{\"repository\":\"$repo\",\"seconds\":"
run init "$repo"
expect_error "init of a used folder" 3

run snapshots "$repo"
expect_ok "snapshots of an empty repository"
[ "$(cat "$out")" = "[]" ] || failed "snapshots of an empty repository: expected []"

invoke "$wrong_password" snapshots "$repo"
expect_error "wrong password" 5

run ls "$repo" latest
expect_error "latest of an empty repository" 1
for spec in abcd1234x 1234567 LATEST; do
  run ls "$repo" "$spec"
  expect_error "malformed snapshot $spec" 1
done

# --- backup, listing and reading -----------------------------------------------------------
src="$work/src"
mkdir -p "$src/sub"
printf 'hello\n' >"$src/a.txt"
seq 1 400000 >"$src/sub/numbers.txt"  # 2.7 MB: several chunks
printf 'left out\n' >"$src/skip.log"
size=$(stat -c %s "$src/sub/numbers.txt")

run backup "$repo" "$src" --exclude '*.log'
expect_ok "first backup"
expect_stdout_has "first backup" '"files_new":2,"files_changed":0,"files_unmodified":0,'
first=$(grep -o '"snapshot":"[0-9a-f]\{64\}"' "$out" | cut -d'"' -f4)
[ -n "$first" ] || failed "first backup: no snapshot id"

printf 'new\n' >"$src/new.txt"
run backup "$repo" "$src" --exclude '*.log'
expect_ok "second backup"
expect_stdout_has "second backup" "\"parent\":\"$first\""
expect_stdout_has "second backup" '"files_new":1,"files_changed":0,"files_unmodified":2,'
second=$(grep -o '"snapshot":"[0-9a-f]\{64\}"' "$out" | cut -d'"' -f4)

run snapshots "$repo"
expect_ok "snapshots"
expect_stdout_has "snapshots" "[{\"id\":\"$first\","
expect_stdout_has "snapshots" "{\"id\":\"$second\","
expect_stdout_has "snapshots" "\"paths\":[\"$src\"],\"tags\":[]}]"

run ls "$repo" latest
expect_ok "ls latest"
expect_stdout_has "ls latest" "{\"path\":\"$src/sub\",\"type\":\"dir\","
expect_stdout_has "ls latest" "{\"path\":\"$src/sub/numbers.txt\",\"type\":\"file\",\"size\":$size,"
expect_stdout_has "ls latest" "{\"path\":\"$src/new.txt\","
grep -qF "skip.log" "$out" && failed "ls latest: the excluded file is listed"

run ls "$repo" "${first:0:8}"
expect_ok "ls by prefix"
expect_stdout_has "ls by prefix" "{\"path\":\"$src/a.txt\","
grep -qF "new.txt" "$out" && failed "ls by prefix: lists a file of the later snapshot"

run cat "$repo" latest "$src/sub/numbers.txt"
expect_ok "cat"
cmp -s "$out" "$src/sub/numbers.txt" || failed "cat: bytes differ from the source"

run cat "$repo" "$second" "$src/sub/numbers.txt" 1000000 1500000
expect_ok "cat range"
tail -c +1000001 "$src/sub/numbers.txt" | head -c 1500000 >"$work/expected"
cmp -s "$out" "$work/expected" || failed "cat range: bytes differ from the source"

# --- restore -------------------------------------------------------------------------------
# A snapshot holds its source under the source's absolute path, and a restore recreates it so.
target="$work/restored"
run restore "$repo" latest "$target"
expect_ok "restore latest"
expect_stdout_has "restore latest" \
  "{\"snapshot\":\"$second\",\"target\":\"$target\",\"files_restored\":3,\"warnings\":0,"
diff -r -x skip.log "$src" "$target$src" >/dev/null || failed "restore latest: differs from the source"

# A second restore over the first meets a changed file, newer than the snapshot's copy:
# "never" and "if-newer" keep it.
for case in never:changed overwrite:hello if-newer:changed; do
  mode=${case%%:*}
  printf 'changed\n' >"$target$src/a.txt"
  run restore "$repo" latest "$target" --overwrite "$mode"
  expect_ok "restore --overwrite $mode"
  [ "$(cat "$target$src/a.txt")" = "${case#*:}" ] ||
    failed "restore --overwrite $mode: a.txt holds '$(cat "$target$src/a.txt")'"
done

run restore "$repo" "${first:0:8}" "$work/part" --include "$src/sub"
expect_ok "restore with an include"
expect_stdout_has "restore with an include" '"files_restored":1,'
cmp -s "$src/sub/numbers.txt" "$work/part$src/sub/numbers.txt" || failed "restore with an include: numbers.txt"
[ -e "$work/part$src/a.txt" ] && failed "restore with an include: a.txt restored"

# The snapshot's only top-level folder is the first component of the source path.
top=${src#/}
top=${top%%/*}
run restore "$repo" latest "$work/rooted" --root-folder "$top"
expect_ok "restore with a root folder"
diff -r -x skip.log "$src" "$work/rooted${src#/"$top"}" >/dev/null ||
  failed "restore with a root folder: the folder's contents are not in the target"

run restore "$repo" latest "$work/unmade" --overwrite sometimes
expect_error "unknown overwrite mode" 1
[ "$rc" -eq 2 ] || failed "unknown overwrite mode: expected exit status 2"
for spec in 1234567 ffffffffffffffff; do
  run restore "$repo" "$spec" "$work/unmade"
  expect_error "restore of snapshot $spec" 1
done
[ -e "$work/unmade" ] && failed "a refused restore created its target"

# A symbolic link whose name is now taken by a folder that is not empty cannot be created: it
# is named in a warning and left out, the rest is restored, and the restore fails saying so.
linked="$work/linked"
mkdir -p "$linked"
printf 'x\n' >"$linked/a.txt"
ln -s a.txt "$linked/link"
run backup "$repo" "$linked"
expect_ok "backup with a symbolic link"
run restore "$repo" latest "$work/linked-copy"
expect_ok "restore of a symbolic link"
[ "$(readlink "$work/linked-copy$linked/link")" = a.txt ] || failed "restore of a symbolic link"
rm "$work/linked-copy$linked/link" "$work/linked-copy$linked/a.txt"
mkdir -p "$work/linked-copy$linked/link/inside"
run restore "$repo" latest "$work/linked-copy"
expect_error "restore that leaves an entry out" 3
grep -qF "Restore incomplete: 1 entries could not be restored, first: $linked/link" "$err" ||
  failed "restore that leaves an entry out: the entry is not named"
grep -qF "[WARNING]" "$err" || failed "restore that leaves an entry out: no warning on standard error"
[ "$(cat "$work/linked-copy$linked/a.txt")" = x ] || failed "restore that leaves an entry out: the rest"

# --- entries that cannot be read ----------------------------------------------------------
# An ordinary user's backup of a folder holding a file and a folder without read permission
# and a FIFO: the readable rest is stored with the FIFO (a node of its own, never opened), the
# two are named with their reasons, and the exit status is 3. Run as root (as CI runs), the
# backup runs as an ordinary user through setpriv, for whom the modes count; everything it
# touches is made that user's.
denied="$work/denied"
denied_repo="$work/denied-repo"
mkdir -p "$denied/closed" "$denied/open"
printf 'readable\n' >"$denied/open/kept.txt"
printf 'secret\n' >"$denied/secret.txt"
printf 'inside\n' >"$denied/closed/inside.txt"
mkfifo "$denied/pipe"
run init "$denied_repo"
expect_ok "init of the repository for the unreadable entries"
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  chmod 755 "$work"
  chown -R 65534:65534 "$denied" "$denied_repo"
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
fi
chmod 000 "$denied/secret.txt" "$denied/closed"
BRIMLOW_PASSWORD=$password "${as_user[@]}" "$bench" backup "$denied_repo" "$denied" >"$out" 2>"$err"
rc=$?
cat "$out" "$err" >>"$work/transcript"
[ "$rc" -eq 3 ] || failed "backup with unreadable entries: expected exit status 3"
expect_stdout_has "backup with unreadable entries" \
  "\"skipped\":[{\"path\":\"$denied/closed\",\"reason\":\"Permission denied\"},{\"path\":\"$denied/secret.txt\",\"reason\":\"Permission denied\"}]"
grep -qF "skipped: $denied/secret.txt: Permission denied" "$err" ||
  failed "backup with unreadable entries: the skipped list is not on standard error"
chmod 755 "$denied/closed"
chmod 644 "$denied/secret.txt"
run ls "$denied_repo" latest
expect_ok "ls of the incomplete snapshot"
expect_stdout_has "ls of the incomplete snapshot" "{\"path\":\"$denied/open/kept.txt\","
expect_stdout_has "ls of the incomplete snapshot" "{\"path\":\"$denied/pipe\",\"type\":\"fifo\","
grep -qF -e "secret.txt" -e "closed" "$out" && failed "ls of the incomplete snapshot: lists a left-out entry"

# --- search index --------------------------------------------------------------------------
run index "$work/search.db" "$repo"
expect_ok "index"
expect_stdout_has "index" '"indexed_snapshots":'
run index "$work/search.db" "$repo"
expect_ok "index again"
expect_stdout_has "index again" '"indexed_snapshots":0,"removed_snapshots":0,'
run search "$work/search.db" NUMBERS
expect_ok "search"
expect_stdout_has "search" "{\"total\":1,\"hits\":[{\"name\":\"numbers.txt\",\"path\":\"$src/sub/numbers.txt\",\"size\":$size,"
run search "$work/search.db" numbers --limit x
expect_error "search with a bad limit" 1

# --- maintenance on a fresh backed-up repository ------------------------------------------
# Each prints one JSON line and succeeds; the order leaves delete, which takes the snapshot
# away, for last.
fresh="$work/fresh"
run init "$fresh"
expect_ok "init of a fresh repository"
run backup "$fresh" "$linked"
expect_ok "backup into a fresh repository"
for command in "check" "stats" "repair-index" "tag latest smoke" "prune" "forget" "delete latest"; do
  read -r -a words <<<"$command"
  run "${words[0]}" "$fresh" "${words[@]:1}"
  expect_ok "$command"
  if [ "$(wc -l <"$out")" -ne 1 ] || ! grep -qE '^[{[].*[]}]$' "$out"; then
    failed "$command: expected one JSON line"
  fi
  if [ "$command" = check ]; then expect_stdout_has "check" '"ok":true'; fi
done

# --- reports that are not ok ----------------------------------------------------------------
# The command ran and prints its report, but the exit status says what the report says, as the
# reference client's check does: 1, with "<command>: report not ok" as the last line of
# standard error. A copy of the repository without its index: every pack is an orphan and no
# snapshot's tree is listed.
broken="$work/broken"
cp -a "$repo" "$broken"
rm -f "$broken"/index/*
run check "$broken"
[ "$rc" -eq 1 ] || failed "check of a repository without an index: expected exit status 1"
expect_stdout_has "check of a repository without an index" '"ok":false'
expect_stdout_has "check of a repository without an index" '"type":"tree-missing-from-index"'
[ "$(tail -n 1 "$err")" = "check: report not ok" ] ||
  failed "check of a repository without an index: the verdict is not on standard error"
# A file in data/ that is named like a pack but is not one: the repair leaves it out.
mkdir -p "$broken/data/ab"
printf 'not a pack\n' >"$broken/data/ab/ab$(printf '%062d' 0)"
run repair-index "$broken"
[ "$rc" -eq 1 ] || failed "repair-index with a pack it must skip: expected exit status 1"
expect_stdout_has "repair-index with a pack it must skip" '"ok":false'

if grep -qF -e "$password" -e "$wrong_password" "$work/transcript"; then
  rc=0
  failed "the password was printed"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all checks passed"
