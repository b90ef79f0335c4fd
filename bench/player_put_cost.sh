#!/bin/bash
# Puts onto a folder player (a folder on a tmpfs, so that only the program's own work is timed)
# holding many songs against the same put onto an empty one, by two build trees in one run: the
# seconds of a 1-song and a 200-song put (median of rotated rounds), the bytes a 1-song put reads
# from the player against the size of the player's database files, and the system calls and disk
# flushes (fsync, fdatasync, syncfs) of a 1-song and a 20-song put.
#
#   bench/player_put_cost.sh OURS-BUILD REFERENCE-BUILD [SCRATCH] [SIZES] [ROUNDS]
#
# SCRATCH (default /dev/shm/talmo-put-cost) keeps the songs and the players of each size (SIZES,
# default 0,10000,19800), made once by the reference tree and copied back before every timed put:
# N-1 small songs with tags of their own copied into the music folder and recorded by the
# program's own reconcile (SyncID TRUE, then a listing), then the Nth sent by put (a sanitized
# build sends a few songs a second: a player of 19,800 songs made song by song takes hours).
set -euo pipefail
ours=$(cd "${1:?the build tree measured}" && pwd)
reference=$(cd "${2:?the build tree to compare with}" && pwd)
scratch=${3:-/dev/shm/talmo-put-cost}
sizes=${4:-0,10000,19800}
rounds=${5:-3}
mkdir -p "$scratch" && cd "$scratch"
scratch=$(pwd)
export TALMO_MTP_USB=0 TALMO_SYSTEM_DRIVES=0 ASAN_OPTIONS=detect_leaks=0
export TALMO_REGISTRY=$scratch/registry.db XDG_STATE_HOME=$scratch/state
player=$scratch/player
export TALMO_DRIVES="E=$player:removable:vendor=TALMO:product=Q5 Player:serial=SN0001"

registry() {  # registry SYNCID: the player's settings
    rm -f "$TALMO_REGISTRY"
    cat > "$scratch/settings.reg" <<REG
Windows Registry Editor Version 5.00

[HKEY_CURRENT_USER\\Software\\QS_CASCADE_001]
"company"="Talmo"
"product"="Talmo Hub"

[HKEY_CURRENT_USER\\Software\\Talmo\\Talmo Hub\\PortableDevice]
"SyncID"="$1"

[HKEY_CURRENT_USER\\Software\\Talmo\\Talmo Hub\\PortableDevice\\Devices]
"MaxDeviceCount"=dword:00000001

[HKEY_CURRENT_USER\\Software\\Talmo\\Talmo Hub\\PortableDevice\\Devices\\Dev0]
"DeviceID"="TALMO   Q5"
"VendorID"="TALMO"
"ProductID"="Q5 Player"
"DBFolder"="System\\\\DB\\\\"
"DBName"="DB"
"MusicFolder"="Music\\\\"
"AudibleFolder"="Audible\\\\"

[HKEY_CURRENT_USER\\Software\\Talmo\\Talmo Hub\\SupportedFormats\\Audio\\.mp3]

REG
    "$reference/bin/talmo-install-data" "$scratch/settings.reg"
}
register() {  # register BUILD: its modules
    local lib=$1/lib
    "$1/bin/talmo-regsvr" --quiet --install "$lib/MirrorBook6.so" "$lib/Id3Tagger.so"
    "$1/bin/talmo-regsvr" --quiet --register "$lib/QsMediaBridge.so" "$lib/TraceLogger.so" \
        "$lib/DiskMender.so"
}
songs() {  # songs FOLDER KIND FIRST COUNT: small MP3s, each with tags of its own
    python3 - "$@" <<'PY'
import os, struct, subprocess, sys
folder, kind, first, count = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
os.makedirs(folder, exist_ok=True)
seed = os.path.join(os.path.dirname(os.path.abspath(folder)), 'seed.mp3')
if not os.path.exists(seed):
    subprocess.run(['ffmpeg', '-v', 'error', '-y', '-f', 'lavfi', '-i', 'sine=duration=0.2',
                    '-c:a', 'libmp3lame', '-b:a', '64k', seed], check=True)
audio = open(seed, 'rb').read()
def frame(i, t):
    b = t.encode('latin-1')
    return i.encode() + struct.pack('>I', len(b) + 1) + b'\0\0\0' + b
for i in range(first, first + count):
    p = os.path.join(folder, f'{kind} {i}.mp3')
    if os.path.exists(p): continue
    f = (frame('TIT2', f'{kind} song {i}') + frame('TPE1', f'Artist {i % 97}') +
         frame('TALB', f'Album {i % 211}') + frame('TRCK', str(i % 20 + 1)))
    n = len(f)
    size = bytes([(n >> 21) & 0x7f, (n >> 14) & 0x7f, (n >> 7) & 0x7f, n & 0x7f])
    open(p, 'wb').write(b'ID3\x03\0\0' + size + f + audio)
PY
}
put() {  # put BUILD SONG...: the seconds it took on stdout
    local build=$1 start end
    shift
    start=$(date +%s.%N)
    "$build/bin/mediatool" put 'TALMO Q5 Player' "$@" > "$scratch/put.out" 2>&1 ||
        { cat "$scratch/put.out" >&2; return 1; }
    end=$(date +%s.%N)
    echo "$end - $start" | bc
}
restore() { rm -rf "$player" && cp -a "$scratch/players/$1" "$player"; }

songs "$scratch/timed" Sent 0 200
mapfile -t timed < <(for i in $(seq 0 199); do echo "$scratch/timed/Sent $i.mp3"; done)
IFS=, read -ra sizeList <<< "$sizes"
for n in "${sizeList[@]}"; do
    [ -e "$scratch/players/$n.done" ] && continue
    echo "making a player of $n songs"
    rm -rf "$player" && mkdir -p "$player/Music"
    registry FALSE && register "$reference"
    "$reference/bin/mediatool" ls 'TALMO Q5 Player' > /dev/null
    if [ "$n" -gt 0 ]; then
        songs "$scratch/fill" Kept 0 "$n"
        for i in $(seq 0 $((n - 2))); do echo "$scratch/fill/Kept $i.mp3"; done |
            xargs -d '\n' cp -t "$player/Music"
        registry TRUE && register "$reference"
        "$reference/bin/mediatool" ls 'TALMO Q5 Player' > /dev/null
        registry FALSE && register "$reference"
        put "$reference" "$scratch/fill/Kept $((n - 1)).mp3" > /dev/null
    fi
    mkdir -p "$scratch/players" && rm -rf "$scratch/players/$n"
    cp -a "$player" "$scratch/players/$n" && touch "$scratch/players/$n.done"
done
registry FALSE

echo "load before: $(uptime)"
declare -A seconds
trees=(ours reference)
order=()
for t in "${trees[@]}"; do for n in "${sizeList[@]}"; do for c in 1 200; do
    order+=("$t $n $c")
done; done; done
for ((r = 0; r < rounds; r++)); do
    turn=("${order[@]:$((r * 5 % ${#order[@]}))}" "${order[@]:0:$((r * 5 % ${#order[@]}))}")
    if ((r % 2)); then
        for ((i = ${#turn[@]} - 1, j = 0; i > j; i--, j++)); do
            x=${turn[i]} && turn[i]=${turn[j]} && turn[j]=$x
        done
    fi
    for run in "${turn[@]}"; do
        read -r t n c <<< "$run"
        build=$ours && [ "$t" = reference ] && build=$reference
        restore "$n" && register "$build"
        s=$(put "$build" "${timed[@]:0:$c}")
        seconds[$t.$n.$c]="${seconds[$t.$n.$c]:-} $s"
        printf 'round %d: %-9s %3d song(s) onto %5d: %6.3f s\n' $((r + 1)) "$t" "$c" "$n" "$s"
    done
done
echo "load after: $(uptime)"
median() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR]=$1} END {print NR % 2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
for c in 1 200; do for t in "${trees[@]}"; do
    none=$(echo "${seconds[$t.0.$c]}" | median)
    for n in "${sizeList[@]}"; do
        m=$(echo "${seconds[$t.$n.$c]}" | median)
        printf '%-9s %3d song(s) onto %5d: median %6.3f s [%s ], / onto none %.2f\n' "$t" "$c" \
            "$n" "$m" "${seconds[$t.$n.$c]}" "$(echo "$m / $none" | bc -l)"
    done
done; done
for c in 1 200; do for n in "${sizeList[@]}"; do
    o=$(echo "${seconds[ours.$n.$c]}" | median) && f=$(echo "${seconds[reference.$n.$c]}" | median)
    printf 'ours / reference, %3d song(s) onto %5d: %.2f\n' "$c" "$n" "$(echo "$o / $f" | bc -l)"
done; done

# What a put reads of the player, its system calls and its disk flushes (strace).
if command -v strace > /dev/null; then
    for n in "${sizeList[@]}"; do for t in "${trees[@]}"; do for c in 1 20; do
        build=$ours && [ "$t" = reference ] && build=$reference
        restore "$n" && register "$build"
        setBytes=$(du -sb "$player/System/DB" | cut -f1)
        strace -f -qq -y -e signal=none -o "$scratch/strace.log" \
            "$build/bin/mediatool" put 'TALMO Q5 Player' "${timed[@]:0:$c}" > /dev/null 2>&1
        read -r fromPlayer fromSet calls flushes < <(awk -v p="<$player/" -v d="<$player/System/DB/" '
            /^[0-9]+ +[a-z_0-9]+\(/ { calls++ }
            /^[0-9]+ +(fsync|fdatasync|syncfs)\(/ { flushes++ }
            /^[0-9]+ +(read|pread64|readv|preadv)\(/ && index($0, p) {
                n = $NF + 0; if (n > 0) { player += n; if (index($0, d)) set += n } }
            END { print player + 0, set + 0, calls + 0, flushes + 0 }' "$scratch/strace.log")
        printf '%-9s %2d song(s) onto %5d: read %d bytes of the player (%d of the set; the set %d bytes: %.2fx), %d system calls, %d disk flushes\n' \
            "$t" "$c" "$n" "$fromPlayer" "$fromSet" "$setBytes" \
            "$(echo "$fromPlayer / $setBytes" | bc -l)" "$calls" "$flushes"
    done; done; done
fi
