#!/usr/bin/env bash
# Makes the skin package fuzz target's seed corpus: small packages written by Info-ZIP zip
# (stored and deflated, folders, a Korean name) and by the ZIP layer's python peer (names that
# try to leave the destination, a bad CRC, a lying directory, attributes). Usage: make_corpus.sh OUTDIR
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree/images/buttons" "$work/tree/empty" "$work/tree/이미지"
printf '[Skin]\nName=Seed\n' > "$work/tree/skin.ini"
printf 'BM%060d' 0 > "$work/tree/images/buttons/play.bmp"
printf 'k' > "$work/tree/이미지/단추.bmp"
(cd "$work/tree" && zip -qr -0 "$out/stored" . && zip -qr -9 "$out/deflated" .)
mv "$out/stored.zip" "$out/stored" 2>/dev/null || true
mv "$out/deflated.zip" "$out/deflated" 2>/dev/null || true
peer="/usr/bin/python3 $src/platform/zip/tests/zip_peer.py"
$peer hostile "$out/hostile" /tmp/outside >/dev/null
$peer crc "$out/crc" >/dev/null
$peer lying "$out/lying" >/dev/null
$peer attrs "$out/attrs" >/dev/null
