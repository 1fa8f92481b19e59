#!/usr/bin/env bash
# Runs the same work with brimlow-bench and with restic (the format's reference client, run as
# a black-box peer) on one corpus folder, each in a fresh repository under a temporary folder,
# and prints every figure of both side by side with the ratio brimlow/restic.
#
# Usage: compare.sh [--entries] CORPUS_DIR
#   --entries     only the rows that grow with the number of entries, for the corpora of many
#                 small files (make-corpus.sh --flat, --folders): initial backup, unchanged
#                 re-backup, restore, check (against restic's check without --read-data, which
#                 walks every tree as ours does), the mount's time to mounted and full walk, and
#                 the prune (make-corpus.sh --folders DIR gives the 1,000,000-file row)
# Environment: BRIMLOW_BENCH  the harness (default: build/bench/brimlow-bench of this checkout)
#              RESTIC         the peer (default: restic from PATH)
#              KEEP_TEMP=1    keep the temporary folder with the repositories and logs
#              ROW_TIMEOUT=S  stop a command after S seconds and show "timeout" for it, so that
#                             one that hangs does not hold up the other rows (its restore copy
#                             is then not compared)
#
# Wall time is measured here around each command; peak memory is the "Maximum resident set
# size" of /usr/bin/time -v. Without /usr/bin/time, brimlow's figure is the peak_rss_kb of its
# own JSON line and restic's is not available.
set -euo pipefail
export LC_ALL=C

entries=
if [ "${1:-}" = --entries ]; then
  entries=1
  shift
fi
if [ $# -ne 1 ] || [ ! -d "$1" ]; then
  echo "usage: $0 [--entries] CORPUS_DIR" >&2
  exit 2
fi
row_timeout=${ROW_TIMEOUT:-}
if [ -n "$row_timeout" ] && ! [[ $row_timeout =~ ^[0-9]+$ ]]; then
  echo "$0: ROW_TIMEOUT must be a whole number of seconds" >&2
  exit 2
fi
corpus=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
bench=${BRIMLOW_BENCH:-$here/../build/bench/brimlow-bench}
restic_bin=${RESTIC:-restic}
[ -x "$bench" ] || { echo "$0: $bench not found (build it or set BRIMLOW_BENCH)" >&2; exit 1; }
command -v "$restic_bin" >/dev/null || { echo "$0: $restic_bin not found" >&2; exit 1; }
time_bin=
if [ -x /usr/bin/time ]; then time_bin=/usr/bin/time; fi

tmp=$(mktemp -d)
cleanup() { if [ "${KEEP_TEMP:-}" = 1 ]; then echo "kept $tmp"; else rm -rf "$tmp"; fi; }
trap cleanup EXIT

# Throwaway repositories: the password only has to be the same for every command of a run.
password="compare-$$-$RANDOM"
ours_repo=$tmp/brimlow-repo
theirs_repo=$tmp/restic-repo
ours=(env BRIMLOW_PASSWORD="$password" "$bench")
theirs=(env RESTIC_PASSWORD="$password" "$restic_bin" --no-cache -r "$theirs_repo")

declare -A seconds rss
rows=()

# measure LOG WHAT COMMAND...: runs COMMAND with its output in LOG.out and LOG.err and sets
# `elapsed` (seconds, or "timeout" past ROW_TIMEOUT) and `peak` (KiB, empty when unknown).
# WHAT names it in a failure (the command line would show the password).
measure() {
  local log=$1 what=$2
  shift 2
  if [ -n "$row_timeout" ]; then set -- timeout -s KILL "$row_timeout" "$@"; fi
  # What an earlier command left to write back would otherwise slow this one down.
  sync
  local start=$EPOCHREALTIME status=0
  if [ -n "$time_bin" ]; then
    "$time_bin" -v -o "$log.time" "$@" >"$log.out" 2>"$log.err" || status=$?
  else
    "$@" >"$log.out" 2>"$log.err" || status=$?
  fi
  local end=$EPOCHREALTIME
  # timeout answers 137 for the command it killed (/usr/bin/time passes that on as it is).
  if [ -n "$row_timeout" ] && [ "$status" -eq 137 ]; then
    elapsed=timeout
    peak=
    return
  fi
  if [ "$status" -ne 0 ]; then
    echo "$0: $what failed with status $status; last lines of its output:" >&2
    tail -n 5 "$log.err" >&2
    exit 1
  fi
  elapsed=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }')
  peak=
  if [ -n "$time_bin" ]; then
    peak=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$log.time")
  fi
}

# timed_row NAME BRIMLOW-ARGS... -- RESTIC-ARGS...: one row of the table, both sides measured;
# restic runs as "${theirs[@]}" (on its own repository unless the caller changed that).
timed_row() {
  local name=$1
  shift
  local ours_args=() theirs_args=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do ours_args+=("$1"); shift; done
  shift
  theirs_args=("$@")
  local log=$tmp/row-${#rows[@]}

  measure "$log.brimlow" "brimlow-bench $name" "${ours[@]}" "${ours_args[@]}"
  seconds[$name.brimlow]=$elapsed
  rss[$name.brimlow]=${peak:-$(sed -n 's/.*"peak_rss_kb":\([0-9]*\).*/\1/p' "$log.brimlow.out")}
  measure "$log.restic" "restic $name" "${theirs[@]}" "${theirs_args[@]}"
  seconds[$name.restic]=$elapsed
  rss[$name.restic]=$peak
  rows+=("$name")
}

ratio() {
  if ! [[ $1 =~ ^[0-9.]+$ && $2 =~ ^[0-9.]+$ ]] || [ "$2" = 0 ] || [ "$2" = 0.00 ]; then
    echo "n/a"
    return
  fi
  awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'
}

mib() {
  if [ -z "$1" ]; then echo "n/a"; return; fi
  awk -v k="$1" -v d="$2" 'BEGIN { printf "%.1f", k / d }'
}

line() { printf '%-36s %12s %12s %8s\n' "$@"; }

# --- setup (not measured) ------------------------------------------------------------------
"${ours[@]}" init "$ours_repo" >"$tmp/init.brimlow.out" 2>"$tmp/init.brimlow.err"
"${theirs[@]}" init --repository-version 2 >"$tmp/init.restic.out" 2>&1
# Read the corpus once so that neither side pays for a cold page cache.
find "$corpus" -type f -exec cat {} + >/dev/null

# --- the rows: one line each ---------------------------------------------------------------
timed_row "initial backup" backup "$ours_repo" "$corpus" -- backup "$corpus"
# The search database holds the first snapshot before the re-backup, so that the index row
# below costs what one new snapshot costs.
if [ -z "$entries" ]; then
  "${ours[@]}" index "$tmp/search.db" "$ours_repo" >"$tmp/index.brimlow.out" 2>"$tmp/index.brimlow.err"
fi
timed_row "unchanged re-backup" backup "$ours_repo" "$corpus" -- backup "$corpus"
if [ -z "$entries" ]; then
# Listing the snapshots: little more than opening the repository (the key unlock and the index).
timed_row "snapshots" snapshots "$ours_repo" -- snapshots

# Indexing the new snapshot for the file-name search against listing it; then a search of a
# fragment of a file name (the first six characters of the last name in sort order) against the
# reference client's find.
timed_row "search index of a new snapshot" index "$tmp/search.db" "$ours_repo" -- ls latest
fragment=$(find "$corpus" -type f -printf '%f\n' | sort | tail -n 1 | cut -c 1-6)
timed_row "search '$fragment'" search "$tmp/search.db" "$fragment" --limit 10 -- find -i "*$fragment*"
fi

# Restore of the latest snapshot into an empty folder. Both tools place the corpus under its
# absolute path inside the target; each copy must equal the corpus, or the figures mean nothing:
# the same contents, and every entry below the corpus folder with the same type, permissions,
# modification time and (files only: a folder's size depends on its history) size. Times are
# compared to the 100 ns (seven fraction digits) that a snapshot keeps: a corpus with
# nanosecond times comes back with the last two digits cleared. Symbolic links are compared as
# links (a real tree such as /usr/share holds dangling ones, which diff cannot follow).
listing() {
  (cd "$1" && find . -mindepth 1 -printf '%y %s %m %T@ %p\n' |
    awk '$1 != "f" { $2 = "-" } match($4, /\.[0-9]+/) { $4 = substr($4, 1, RSTART + 7) } 1' |
    sort)
}
mkdir "$tmp/restore.brimlow" "$tmp/restore.restic"
timed_row "restore" restore "$ours_repo" latest "$tmp/restore.brimlow" -- \
  restore latest --target "$tmp/restore.restic"
listing "$corpus" >"$tmp/corpus.listing"
for side in brimlow restic; do
  if [ "${seconds[restore.$side]}" = timeout ]; then continue; fi
  copy=$tmp/restore.$side$corpus
  if ! diff -r --no-dereference "$corpus" "$copy" >"$tmp/restore.$side.diff" 2>&1 ||
    ! listing "$copy" | diff "$tmp/corpus.listing" - >>"$tmp/restore.$side.diff" 2>&1; then
    echo "$0: the $side restore differs from the corpus:" >&2
    head -n 20 "$tmp/restore.$side.diff" >&2
    exit 1
  fi
done
rm -rf "$tmp/restore.brimlow" "$tmp/restore.restic"

# The check, both tools on the same content: brimlow's repository, which restic reads from a
# copy so that its lock and any other trace stay out of the original. Ours walks every snapshot's
# trees and reads and decodes every blob, so it is measured against restic's check with
# --read-data; for the corpora of many entries, where walking the trees is the work that grows,
# against restic's plain check, which walks them too. Both accepting the repository is itself
# part of the result: a check that finds damage exits non-zero and ends the run.
cp -a "$ours_repo" "$tmp/brimlow-repo-copy"
theirs=(env RESTIC_PASSWORD="$password" "$restic_bin" --no-cache -r "$tmp/brimlow-repo-copy")
if [ -z "$entries" ]; then
  timed_row "check" check "$ours_repo" -- check --read-data
else
  timed_row "check" check "$ours_repo" -- check
fi

# Mount: the same snapshot of brimlow's repository served by each tool (restic on the copy, so
# its lock stays out of the original), brimlow with 4 dispatcher threads. Four rows: the time
# from start until the snapshot's corpus folder lists, a full metadata walk (find with stat),
# reading every file with 4 readers, and reading every file once more the same way. The
# process's peak memory shows on the first row. Each reader takes 256 files per cat: with a few
# files per process, starting the processes costs as much as reading a page-cached corpus.
snapshot=$(sed -n 's/.*"snapshot":"\([0-9a-f]*\)".*/\1/p' "$tmp/row-1.brimlow.out")
mount_side() {
  local side=$1 target=$2 log=$tmp/mount.$1
  shift 2
  sync
  local start=$EPOCHREALTIME
  if [ -n "$time_bin" ]; then
    "$time_bin" -v -o "$log.time" "$@" >"$log.out" 2>"$log.err" &
  else
    "$@" >"$log.out" 2>"$log.err" &
  fi
  local pid=$!
  until ls "$target" >/dev/null 2>&1; do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "$0: the $side mount ended early; last lines of its output:" >&2
      tail -n 5 "$log.err" >&2
      exit 1
    fi
    sleep 0.02
  done
  local mounted=$EPOCHREALTIME
  find "$target" -printf '%y %s %T@ %p\n' >"$log.walk"
  local walked=$EPOCHREALTIME read_all=$EPOCHREALTIME read_again=$EPOCHREALTIME
  if [ -z "$entries" ]; then
    find "$target" -type f -print0 | xargs -0 -P 4 -n 256 cat >/dev/null
    read_all=$EPOCHREALTIME
    # The same again: what the kernel kept of the first read may serve the second.
    find "$target" -type f -print0 | xargs -0 -P 4 -n 256 cat >/dev/null
    read_again=$EPOCHREALTIME
  fi
  # The signal goes to the mounting process itself, not to /usr/bin/time around it.
  local child=$pid
  if [ -n "$time_bin" ]; then child=$(ps -o pid= --ppid "$pid" | tr -d ' '); fi
  kill -INT "$child"
  wait "$pid" || true
  seconds["mount: time to mounted.$side"]=$(awk -v a="$start" -v b="$mounted" 'BEGIN { printf "%.2f", b - a }')
  seconds["mount: full walk.$side"]=$(awk -v a="$mounted" -v b="$walked" 'BEGIN { printf "%.2f", b - a }')
  seconds["mount: read every file (4 readers).$side"]=$(awk -v a="$walked" -v b="$read_all" 'BEGIN { printf "%.2f", b - a }')
  seconds["mount: second read (4 readers).$side"]=$(awk -v a="$read_all" -v b="$read_again" 'BEGIN { printf "%.2f", b - a }')
  if [ -n "$time_bin" ]; then
    rss["mount: time to mounted.$side"]=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$log.time")
  fi
}
mkdir -p "$tmp/mnt-restic"
mount_side brimlow "$tmp/mnt-brimlow/S$corpus" \
  env BRIMLOW_MOUNT_THREADS=4 "${ours[@]}" mount "$ours_repo" "$snapshot" "$tmp/mnt-brimlow"
mount_side restic "$tmp/mnt-restic/ids/${snapshot:0:8}$corpus" \
  "${theirs[@]}" mount "$tmp/mnt-restic"
# Names, types and file sizes must agree (modes differ by design: ours are read-only).
walked() { sed "s|$2||" "$1" | awk '{ if ($1 != "f") $2 = "-"; $3 = ""; print }' | sort; }
if ! diff <(walked "$tmp/mount.brimlow.walk" "$tmp/mnt-brimlow/S") \
  <(walked "$tmp/mount.restic.walk" "$tmp/mnt-restic/ids/${snapshot:0:8}") >"$tmp/mount.diff"; then
  echo "$0: the two mounts show different trees:" >&2
  head -n 20 "$tmp/mount.diff" >&2
  exit 1
fi
rows+=("mount: time to mounted" "mount: full walk")
if [ -z "$entries" ]; then
  rows+=("mount: read every file (4 readers)" "mount: second read (4 readers)")
fi

# Prune: brimlow's repository gains four snapshots of a copy of the corpus in which the same one
# file in a hundred is rewritten each time (a line put in front, so a large file changes in its
# first chunk only), and the snapshots share every other tree and blob; the first two are
# deleted, and both tools prune with --max-unused 0%, restic on a hard-linked copy made after
# the deletion (packs and index files are only ever created and removed, so the copy is a true
# one). "MiB rewritten" is the size of the pack files a prune wrote: those in data/ afterwards
# that were not there before.
# The repositories' sizes before the prune adds to brimlow's.
ours_size=$(du -sb "$ours_repo" | cut -f1)
theirs_size=$(du -sb "$theirs_repo" | cut -f1)
prune_src=$tmp/prune-source
cp -al "$corpus" "$prune_src" 2>/dev/null || cp -a "$corpus" "$prune_src"
find "$prune_src" -type f | sort | awk 'NR % 100 == 1' >"$tmp/prune-rewritten"
prune_snapshots=()
for round in 1 2 3 4; do
  # Each file is written anew (the hard link to the corpus is let go first).
  tr '\n' '\0' <"$tmp/prune-rewritten" | xargs -0 perl -e '
    my $round = shift;
    for my $f (@ARGV) {
      open(my $in, "<", $f) or die "$f: $!"; local $/; my $d = <$in>; close $in;
      unlink $f or die "$f: $!";
      open(my $out, ">", $f) or die "$f: $!"; print $out "round $round\n", $d; close $out or die;
    }' "$round"
  "${ours[@]}" backup "$ours_repo" "$prune_src" >"$tmp/prune-backup-$round.out" 2>"$tmp/prune-backup-$round.err"
  prune_snapshots+=("$(sed -n 's/.*"snapshot":"\([0-9a-f]*\)".*/\1/p' "$tmp/prune-backup-$round.out")")
done
rm -rf "$prune_src"
for id in "${prune_snapshots[@]:0:2}"; do
  "${ours[@]}" delete "$ours_repo" "$id" >"$tmp/prune-delete.out" 2>"$tmp/prune-delete.err"
done
rm -rf "$tmp/brimlow-repo-copy"
cp -al "$ours_repo" "$tmp/brimlow-repo-copy"
pack_files() { (cd "$1/data" && find . -type f -printf '%f %s\n' | sort); }
pack_files "$ours_repo" >"$tmp/prune-packs-before"
timed_row "prune" prune "$ours_repo" --max-unused 0% -- prune --max-unused 0%
rewritten_mib() {
  pack_files "$1" | join -v1 - "$tmp/prune-packs-before" |
    awk '{ s += $2 } END { printf "%.1f", s / 1048576 }'
}
prune_rewritten_brimlow=$(rewritten_mib "$ours_repo")
prune_rewritten_restic=$(rewritten_mib "$tmp/brimlow-repo-copy")

# --- report --------------------------------------------------------------------------------
corpus_size=$(du -sb "$corpus" | cut -f1)

echo "corpus: $corpus ($(find "$corpus" -type f | wc -l) files, $(mib "$corpus_size" 1048576) MiB)"
echo "peer: $("$restic_bin" version | head -n 1); $(nproc) CPUs"
echo "restore: both copies equal the corpus (diff -r; type, size, mode, mtime of every entry)"
if [ -z "$entries" ]; then
  echo "check: both tools on brimlow's repository (brimlow-bench on it, restic check --read-data on a copy)"
else
  echo "check: both tools on brimlow's repository (brimlow-bench on it, restic check on a copy)"
fi
echo "mount: the latest snapshot of brimlow's repository (restic mount on the copy); walk and reads compared entry by entry"
echo "prune: brimlow's repository with four more snapshots (1 file in 100 rewritten each time), the first two deleted; --max-unused 0% (restic on a hard-linked copy)"
line "figure" "brimlow" "restic" "ratio"
peak_ours=0
peak_theirs=0
for name in "${rows[@]}"; do
  line "$name: seconds" "${seconds[$name.brimlow]:-n/a}" "${seconds[$name.restic]:-n/a}" \
    "$(ratio "${seconds[$name.brimlow]}" "${seconds[$name.restic]}")"
  # The mount's walk and read rows have no memory figure of their own (see its first row).
  ours_rss=${rss[$name.brimlow]:-}
  theirs_rss=${rss[$name.restic]:-}
  if [ -n "$ours_rss$theirs_rss" ]; then
    line "$name: peak RSS MiB" "$(mib "$ours_rss" 1024)" "$(mib "$theirs_rss" 1024)" \
      "$(ratio "$ours_rss" "$theirs_rss")"
  fi
  if [ -n "$ours_rss" ] && [ "$ours_rss" -gt "$peak_ours" ]; then peak_ours=$ours_rss; fi
  if [ -n "$theirs_rss" ] && [ "$theirs_rss" -gt "$peak_theirs" ]; then peak_theirs=$theirs_rss; fi
done
if [ "$peak_theirs" = 0 ]; then peak_theirs=; fi
line "peak RSS MiB (all rows)" "$(mib "$peak_ours" 1024)" "$(mib "$peak_theirs" 1024)" \
  "$(ratio "$peak_ours" "$peak_theirs")"
line "repository size MiB" "$(mib "$ours_size" 1048576)" "$(mib "$theirs_size" 1048576)" \
  "$(ratio "$ours_size" "$theirs_size")"
line "prune: MiB rewritten" "$prune_rewritten_brimlow" "$prune_rewritten_restic" \
  "$(ratio "$prune_rewritten_brimlow" "$prune_rewritten_restic")"

echo "brimlow-bench results:"
for i in "${!rows[@]}"; do
  if [ -s "$tmp/row-$i.brimlow.out" ]; then
    echo "  ${rows[$i]}: $(cat "$tmp/row-$i.brimlow.out")"
  else
    echo "  ${rows[$i]}: n/a ($(tail -n 1 "$tmp/row-$i.brimlow.err" 2>/dev/null))"
  fi
done
