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
source "$(dirname "$0")/player_cost_common.sh"
make_players
songs "$scratch/timed" Sent 0 200
mapfile -t timed < <(for i in $(seq 0 199); do echo "$scratch/timed/Sent $i.mp3"; done)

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
