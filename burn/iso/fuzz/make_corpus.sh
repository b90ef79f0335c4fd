#!/usr/bin/env bash
# Makes the reader's seed corpus with isotool: small images of varied trees, each without its
# system area (the fuzz input starts at sector 16). Usage: make_corpus.sh ISOTOOL OUTDIR
set -euo pipefail
isotool=$1
out=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

seed() {  # name, then the tree is in $work/src
    "$isotool" make "$work/src" "$work/$1.iso" --volume-id "SEED_$1" >/dev/null
    tail -c +32769 "$work/$1.iso" > "$out/$1"
    rm -rf "$work/src"
}

mkdir -p "$work/src/Music/Album" "$work/src/empty"
printf 'a' > "$work/src/readme.txt"
printf 'song' > "$work/src/Music/Album/01 Track.mp3"
printf '' > "$work/src/Music/zero"
seed plain

mkdir -p "$work/src/$(printf '\xed\x95\x9c\xea\xb8\x80')"
printf 'h' > "$work/src/$(printf '\xed\x95\x9c\xea\xb8\x80')/$(printf '\xec\x9d\x8c').mp3"
printf 'l' > "$work/src/a rather long file name that only Joliet keeps whole.txt"
seed joliet

p="$work/src"
for i in 1 2 3 4 5 6 7 8 9; do p="$p/d$i"; done
mkdir -p "$p"
printf 'deep' > "$p/f.txt"
for i in $(seq 1 12); do printf '%s' "$i" > "$work/src/file$i.dat"; done
seed deep
