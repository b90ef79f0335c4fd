#!/bin/sh
# One song's put in bytes of the player's database, this tree's engine against the reference's
# (main's), in one run:
#   cmake ... -DTALMO_BENCH=ON -DTALMO_BENCH_REFERENCE_TREE=/path/to/main
#   cmake --build <build> --target bench_devicedb_put bench_devicedb_put_reference
#   bench/devicedb_put.sh <build>/bin [FOLDER] [SIZES]
# FOLDER (default /dev/shm/talmo-devicedb-put) keeps the sets made once; SIZES 0,10000,19800.
set -e
bin=${1:?the folder of the built benchmarks}
folder=${2:-/dev/shm/talmo-devicedb-put}
sizes=${3:-0,10000,19800}
echo "load: $(uptime)"
for side in reference ours; do
    program=$bin/bench_devicedb_put
    [ "$side" = reference ] && program=$bin/bench_devicedb_put_reference
    echo "== $side"
    "$program" --folder="$folder/$side" --sizes="$sizes" | tee "$folder.$side.txt"
done
echo "== ours / reference"
awk 'FNR == 1 { file++; next }
     file == 1 { read[$1] = $3; written[$1] = $5 }
     file == 2 { printf "%-8s read %.3f written %.3f\n", $1, $3 / read[$1], $5 / written[$1] }' \
    "$folder.reference.txt" "$folder.ours.txt"
