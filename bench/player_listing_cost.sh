#!/bin/bash
# A listing of a folder player (a folder on a tmpfs, so that only the program's own work is
# timed) holding many songs, against the physical work of a listing in the same round: a stat of
# every file under the player (find -printf) and a read of the player's database files. Two build
# trees in one run; the seconds of `mediatool ls` (median of rotated rounds), its cost per song,
# and, traced (strace), its system calls and those on the registry's store and the lock files.
#
#   bench/player_listing_cost.sh OURS-BUILD REFERENCE-BUILD [SCRATCH] [SIZES] [ROUNDS]
#
# SCRATCH (default /dev/shm/talmo-listing-cost) keeps the songs and the players of each size
# (SIZES, default 0,2000,19800), laid out as bench/player_put_cost.sh keeps its own (a SCRATCH
# shared with it shares the players), made once by the reference tree and copied back before
# every timed listing: N-1 small songs with tags of their own copied into the music folder and
# recorded by the program's own reconcile (SyncID TRUE, then a listing), then the Nth sent by put
# (a sanitized build sends a few songs a second: a player of 19,800 songs made song by song takes
# hours).
set -euo pipefail
ours=$(cd "${1:?the build tree measured}" && pwd)
reference=$(cd "${2:?the build tree to compare with}" && pwd)
scratch=${3:-/dev/shm/talmo-listing-cost}
sizes=${4:-0,2000,19800}
rounds=${5:-3}
source "$(dirname "$0")/player_cost_common.sh"
make_players
now() { date +%s.%N; }

echo "load before: $(cat /proc/loadavg)"
declare -A seconds listed
trees=(ours reference physical)
order=()
for t in "${trees[@]}"; do for n in "${sizeList[@]}"; do order+=("$t $n"); done; done
for ((r = 0; r < rounds; r++)); do
    turn=("${order[@]:$((r * 4 % ${#order[@]}))}" "${order[@]:0:$((r * 4 % ${#order[@]}))}")
    if ((r % 2)); then
        for ((i = ${#turn[@]} - 1, j = 0; i > j; i--, j++)); do
            x=${turn[i]} && turn[i]=${turn[j]} && turn[j]=$x
        done
    fi
    for run in "${turn[@]}"; do
        read -r t n <<< "$run"
        restore "$n"
        if [ "$t" = physical ]; then
            # What any listing must do: a stat of every file, a read of the database's files.
            start=$(now)
            find "$player" -printf '%s %T@ %p\n' > "$scratch/ls.out"
            cat "$player"/System/DB/* > /dev/null
            end=$(now)
        else
            build=$ours && [ "$t" = reference ] && build=$reference
            register "$build"
            start=$(now)
            "$build/bin/mediatool" ls 'TALMO Q5 Player' > "$scratch/ls.out" 2>&1 ||
                { cat "$scratch/ls.out" >&2; exit 1; }
            end=$(now)
            listed[$t.$n]=$(wc -l < "$scratch/ls.out")
        fi
        s=$(echo "$end - $start" | bc)
        seconds[$t.$n]="${seconds[$t.$n]:-} $s"
        printf 'round %d: %-9s onto %5d songs: %7.3f s (load %s)\n' $((r + 1)) "$t" "$n" "$s" \
            "$(cut -d' ' -f1 /proc/loadavg)"
    done
done
echo "load after: $(cat /proc/loadavg)"
median() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR]=$1} END {print NR % 2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
for n in "${sizeList[@]}"; do
    p=$(echo "${seconds[physical.$n]}" | median)
    for t in ours reference; do
        m=$(echo "${seconds[$t.$n]}" | median)
        perSong=0 && [ "$n" -gt 0 ] && perSong=$(echo "$m * 1000000 / $n" | bc -l)
        printf '%-9s ls onto %5d songs (%5d lines): median %7.3f s [%s ], %6.1f us a song, / physical %.3f s: %.1f\n' \
            "$t" "$n" "${listed[$t.$n]}" "$m" "${seconds[$t.$n]}" "$perSong" "$p" \
            "$(echo "$m / $p" | bc -l)"
    done
    o=$(echo "${seconds[ours.$n]}" | median) && f=$(echo "${seconds[reference.$n]}" | median)
    printf 'ours / reference onto %5d songs: %.2f\n' "$n" "$(echo "$o / $f" | bc -l)"
done

# The system calls of a listing, and those on the registry's store and on the lock files.
if command -v strace > /dev/null; then
    runtime=${XDG_RUNTIME_DIR:-/tmp}
    for n in "${sizeList[@]}"; do for t in ours reference; do
        build=$ours && [ "$t" = reference ] && build=$reference
        restore "$n" && register "$build"
        strace -f -qq -y -s 4096 -e signal=none -o "$scratch/strace.log" \
            "$build/bin/mediatool" ls 'TALMO Q5 Player' > /dev/null 2>&1
        read -r calls store locks < <(awk -v r="$TALMO_REGISTRY" '
            /^[0-9]+ +[a-z_0-9]+\(/ { calls++ }
            index($0, r) { store++ }
            /\.lock[>"]/ { locks++ }
            END { print calls + 0, store + 0, locks + 0 }' "$scratch/strace.log")
        printf '%-9s ls onto %5d songs: %d system calls, %d on the registry store, %d on lock files\n' \
            "$t" "$n" "$calls" "$store" "$locks"
    done; done
fi
