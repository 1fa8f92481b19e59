#!/usr/bin/env bash
# Writes a deterministic benchmark corpus of about SIZE_MB MiB (default 400) into DIR, which
# must not exist or be empty. The same arguments give the same bytes on every machine: random
# content is the AES-128-CTR key stream of a fixed key (one IV per file), text comes from a
# fixed-seed generator in awk using only exact integer arithmetic. All times are set to
# 2024-01-01 00:00:00 UTC.
#
# The mix, as shares of the size:
#   large/   3 incompressible files                     ~39%
#   medium/  incompressible files of 1-6 MiB            ~30%
#   logs/    compressible log text, 8 files             ~16%
#   src/     many small text files in nested folders     ~6%
#   bin/     small incompressible files of four sizes    ~4%
#   dup/     copies of two medium files and a src folder
#
# Usage: make-corpus.sh DIR [SIZE_MB]
#
# Two more corpora test how the programs scale with the number of entries rather than bytes:
# every file is 1 KiB of the key stream (so no two are alike and none compresses), times as above.
#   make-corpus.sh --flat DIR [FILES]               FILES (default 200000) in the one folder DIR/flat
#   make-corpus.sh --folders DIR [FILES] [FOLDERS]  FILES (default 1000000) spread evenly over
#                                                   FOLDERS (default 1000) folders DIR/f0000...
set -euo pipefail

mode=mixed
case "${1:-}" in
  --flat | --folders)
    mode=${1#--}
    shift
    ;;
esac
if [ $# -lt 1 ] || [ $# -gt 3 ] || { [ "$mode" != folders ] && [ $# -gt 2 ]; }; then
  echo "usage: $0 DIR [SIZE_MB] | --flat DIR [FILES] | --folders DIR [FILES] [FOLDERS]" >&2
  exit 2
fi
dir=$1
for number in "${@:2}"; do
  if ! [[ $number =~ ^[0-9]+$ ]] || [ "$number" -lt 1 ]; then
    echo "$0: $number is not a positive whole number" >&2
    exit 2
  fi
done
size_mb=${2:-400}
if [ "$mode" = mixed ] && [ "$size_mb" -lt 10 ]; then
  echo "$0: SIZE_MB must be a whole number of at least 10" >&2
  exit 2
fi
if [ -e "$dir" ] && [ -n "$(ls -A "$dir")" ]; then
  echo "$0: $dir exists and is not empty" >&2
  exit 1
fi
command -v openssl >/dev/null || { echo "$0: openssl is needed" >&2; exit 1; }

export LC_ALL=C
mib=1048576
key=6272696d6c6f772d636f727075732d31

# random_file PATH BYTES SEED: BYTES of the key stream whose counter starts at SEED * 2^64. The
# seed goes into the high half of the IV: neighbouring IVs would only shift one stream against
# the other by a block, and the chunker would find the files to be near-copies of each other.
random_file() {
  head -c "$2" /dev/zero |
    openssl enc -aes-128-ctr -nosalt -K "$key" -iv "$(printf '%016x%016x' "$3" 0)" >"$1"
}

# small_files FOLDER COUNT SEED: COUNT files of 1 KiB, one key stream cut into pieces, named
# file-0000000... in FOLDER.
small_files() {
  mkdir -p "$1"
  head -c $(($2 * 1024)) /dev/zero |
    openssl enc -aes-128-ctr -nosalt -K "$key" -iv "$(printf '%016x%016x' "$3" 0)" |
    (cd "$1" && split -b 1024 -a 7 -d - file-)
}

finish() {
  find "$dir" -exec touch -h -d @1704067200 {} +
  echo "$dir: $(find "$dir" -type f | wc -l) files, $(du -sb "$dir" | cut -f1) bytes"
}

if [ "$mode" = flat ]; then
  small_files "$dir/flat" "${2:-200000}" 4000
  finish
  exit 0
fi
if [ "$mode" = folders ]; then
  files=${2:-1000000}
  folders=${3:-1000}
  for ((f = 0; f < folders; f++)); do
    # The first files % folders folders take one file more, so the count comes out exact.
    small_files "$dir/$(printf 'f%04d' "$f")" $((files / folders + (f < files % folders))) $((5000 + f))
  done
  finish
  exit 0
fi

total=$((size_mb * mib))

mkdir -p "$dir"/{large,medium,logs,bin,dup}

# Large files.
large_size=$((total * 13 / 100))
for i in 0 1 2; do
  random_file "$dir/large/large-$i.bin" "$large_size" $((1000 + i))
done

# Medium files of 1..6 MiB in turn until their share is used up.
medium_left=$((total * 30 / 100))
i=0
while [ "$medium_left" -gt 0 ]; do
  size=$(((i % 6 + 1) * mib))
  if [ "$size" -gt "$medium_left" ]; then size=$medium_left; fi
  random_file "$dir/medium/medium-$(printf '%03d' "$i").dat" "$size" $((2000 + i))
  medium_left=$((medium_left - size))
  i=$((i + 1))
done

# Compressible log text.
awk -v dir="$dir/logs" -v per_file=$((total * 2 / 100)) '
  function next_random() { seed = (seed * 16807) % 2147483647; return seed }
  BEGIN {
    seed = 42
    split("GET POST PUT DELETE", verbs, " ")
    split("INFO INFO INFO INFO WARN DEBUG ERROR", levels, " ")
    split("items users orders carts sessions reports", kinds, " ")
    for (f = 0; f < 8; f++) {
      name = sprintf("%s/service-%d.log", dir, f)
      written = 0
      second = 0
      while (written < per_file) {
        second += next_random() % 3
        line = sprintf("2024-01-%02d %02d:%02d:%02d %s worker-%02d %s /api/v1/%s/%d status=%d bytes=%d\n",
                       1 + int(second / 86400) % 28, int(second / 3600) % 24,
                       int(second / 60) % 60, second % 60, levels[1 + next_random() % 7],
                       next_random() % 16, verbs[1 + next_random() % 4],
                       kinds[1 + next_random() % 6], next_random() % 100000,
                       (next_random() % 10 == 0) ? 404 : 200, next_random() % 65536)
        printf "%s", line > name
        written += length(line)
      }
      close(name)
    }
  }'

# Many small source-like text files, 200 B - 8 KiB, spread over 300 nested folders.
mkdir -p "$dir"/src/d{00..19}/e{00..14}
awk -v dir="$dir/src" -v count=$((total * 6 / 100 / 4200)) '
  function next_random() { seed = (seed * 16807) % 2147483647; return seed }
  BEGIN {
    seed = 7
    split("alpha beta gamma delta epsilon zeta theta kappa lambda sigma omega", words, " ")
    split("compute load store merge split flush check", calls, " ")
    for (i = 0; i < count; i++) {
      folder = i % 300
      name = sprintf("%s/d%02d/e%02d/unit_%05d.cpp", dir, int(folder / 15), folder % 15, i)
      target = 200 + next_random() % 8000
      written = 0
      while (written < target) {
        line = sprintf("    int %s_%d = %s(%d, \"%s\");  // step %d\n",
                       words[1 + next_random() % 11], next_random() % 1000,
                       calls[1 + next_random() % 7], next_random() % 100000,
                       words[1 + next_random() % 11], written)
        printf "%s", line > name
        written += length(line)
      }
      close(name)
    }
  }'

# Small incompressible files: one key stream cut into pieces of four sizes.
bin_share=$((total * 4 / 100 / 4))
piece=0
for piece_size in 1500 6000 20000 60000; do
  random_file "$dir/bin/pool" "$bin_share" $((3000 + piece))
  mkdir -p "$dir/bin/size-$piece_size"
  split -b "$piece_size" -a 4 -d "$dir/bin/pool" "$dir/bin/size-$piece_size/part-"
  rm "$dir/bin/pool"
  piece=$((piece + 1))
done

# Duplicates: the same content under other names.
cp "$dir/medium/medium-000.dat" "$dir/dup/copy-of-medium-000.dat"
cp "$dir/medium/medium-001.dat" "$dir/dup/copy-of-medium-001.dat"
cp -r "$dir/src/d00" "$dir/dup/copy-of-d00"

finish
