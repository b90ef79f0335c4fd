# Shared by bench/player_put_cost.sh and bench/player_listing_cost.sh: the settings, the modules,
# the songs and the players of each size, kept in SCRATCH and made once by the reference tree.
# Sourced after `ours`, `reference`, `scratch` and `sizes` are set; leaves `sizeList` and `player`.
# shellcheck shell=bash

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

make_players() {  # every size of SIZES kept in SCRATCH/players, each made once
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
}
