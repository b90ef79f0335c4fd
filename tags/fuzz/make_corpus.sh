#!/usr/bin/env bash
# Makes the seed corpus of the tag fuzz targets: the head (8 KB: the tags and the first audio
# frames) of varied test fixtures, a WAV head and a WMA file. Usage: make_corpus.sh OUTDIR
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
src=$(cd "$here/.." && pwd)
out=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
for name in v22.mp3 v23_utf16.mp3 v23_unsync.mp3 v24_ext.mp3 v1.mp3 both.mp3 mpeg2_mono.mp3 \
            damaged_frame.mp3 huge_tag_size.mp3; do
    /usr/bin/python3 "$here/tests/make_fixtures.py" "$work" "$name" >/dev/null
    head -c 8192 "$work/$name" > "$out/${name%.mp3}"
done
/usr/bin/python3 "$here/riff/tests/wav_peer.py" make "$work/a.wav" adpcm_ms 1 22050 0.5 >/dev/null
head -c 4096 "$work/a.wav" > "$out/wav_adpcm"
cp "$src/platform/asf/fuzz/corpus/extended" "$out/wma_extended"
