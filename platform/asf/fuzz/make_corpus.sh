#!/usr/bin/env bash
# Makes the ASF header seed corpus: short WMA files (ffmpeg) with varied attributes (mutagen,
# through the layer's test peer). Usage: make_corpus.sh OUTDIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
peer="/usr/bin/python3 $here/../tests/asf_peer.py"
out=$1
mkdir -p "$out"
$peer make "$out/bare.wma" 0.1 1 22050 32k
$peer make "$out/described.wma" 0.1 2 44100 64k
$peer tag "$out/described.wma" 'Title=s:A title' 'Author=s:Someone' 'Copyright=s:(c)' \
    'Description=s:Words' 'Rating=s:5'
$peer make "$out/extended.wma" 0.1 1 22050 32k
$peer tag "$out/extended.wma" 'WM/AlbumTitle=s:Album' 'WM/TrackNumber=s:3/9' 'WM/Track=d:2' \
    'WM/Year=s:1999' 'WM/Genre=s:Pop' 'Is_Protected=b:0' 'WM/Picture=x:0300000000' \
    'WM/Count=q:12' 'WM/Small=w:3'
for f in "$out"/*; do mv "$f" "${f%.wma}"; done
