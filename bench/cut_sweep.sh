#!/bin/sh
# The cut sweep on the kernel's own FAT driver: one logged run (a listed player, a put of 5 songs,
# a put --replace, a removal, a listing that compacts the database, two sends ended after their
# renames, the listing that records them) on a FAT32 volume of 512-byte clusters; at every flush
# interval of it the disk's cache lost and written in part in seeded orders, each state judged by
# fsck.fat -n and the songs' bytes; a table of states by kind of damage (and by the run's step);
# the next listing booted on one state of each kind, then fsck.fat -a, a listing and a put; on a
# fresh copy of each of those states a put and a removal booted as the connection's first
# command; the set's folder given a second name (System/DB.new, System/DB.old: what a cut in a
# compaction's folder renames leaves) fed to a listing, a put and a removal as first commands; a
# table of those commands: exit code, the volume-check message (0x80070571), what each wrote (the
# image byte for byte but the driver's dirty flag and free-cluster hints); a removal killed at
# each of its volume flushes, then cut. (The windows' connection is not among the first
# commands: nothing runs it inside the user-mode kernel.)
#
#   bench/cut_sweep.sh [--build=DIR] [--orders=N] [--jobs=N] [--kills=N] [--seed=N]
#                      [--set-names-only] [--all-but=N] [--boots=N] [--finer-only]
#                      [--cluster-bytes=N] [--growth-only] [--seeds=N]
#
# The table of first commands by kind, in one command:
#
#   bench/cut_sweep.sh --orders=8 --all-but=8 --boots=2 --kills=0
#
# On 8 cores at a load of about 36: the run logged in 3 min, its 1,766 states judged in 14 min,
# then about 9 min a booted state (three first commands, each with its repair boot). The table
# is printed again after each state, the finer kinds' states booted first: stop it (Ctrl-C) once
# the rows wanted are filled. --finer-only boots only the finer kinds' states.
#
# With --boots, each damaged state's kinds are told apart more finely (a song and its .new on
# one chain that no note of a send names; DB.dat on a freed cluster past its size or within it;
# a commit's new index file left under its short name, DB_TCO~1.NEW, holding a live file's bytes
# once fsck.fat -a repaired the volume), then up to N states of each kind (the finer kinds
# chosen first) are booted with a put, a removal and a listing as the connection's first
# command, each on a fresh copy; each judged: what it printed against what it did to the songs
# (the image's music folder byte for byte before and after), whether it wrote anything before a
# refusal, whether fsck.fat -n finds the state worse after it; then fsck.fat -a, a listing, a
# put and a listing: each answered success and every song standing whole (repaired-served).
# Printed: a line a boot, and the table kind, states, boots, printed-done-not-done,
# done-not-printed, written-before-refusal, worse-after, repaired-served. This replaces the next
# listing on one state a kind and the first commands on the set's second names.
# Its size: --orders and --all-but (the states an interval), --boots (the boots: 3 a state, each
# with a repair boot), --seed for other orders, --cluster-bytes=4096 for the player's own
# clusters (512 by default: every growth drawn).
#
# DIR: a sanitized test tree with the kernel-FAT tests built (default build/test); N orders an
# interval (80; twice that in the replacement and the removal), N states judged side by side (3),
# the first N volume flushes of the removal killed at (8), the seed of the orders (1401); N
# states an interval of every cached write but one (0; -1: each write left out in turn); N
# damaged states of each kind booted (0: the next listing on one state a kind instead); the
# volume's cluster size in bytes (512).
# --set-names-only: the run logged, then only the first commands on the set's folder second names.
# --growth-only: only the intervals in which the put's and the replacement's commits grow the data
# file (steps 2 and 3; found by the data file's size before and after each interval), drawn in
# --orders orders for each of --seeds seeds (from --seed on); with --boots, every damaged state
# booted (a large N), the table also by first command. The growth's table in one command:
#
#   bench/cut_sweep.sh --growth-only --orders=8 --seeds=8 --all-but=8 --boots=1000 --kills=0
set -eu
build=build/test
orders=80
jobs=3
kills=8
seed=1401
set_names_only=0
all_but=0
boots=0
finer_only=0
cluster_bytes=512
growth_only=0
seeds=1
for arg in "$@"; do
    case $arg in
    --build=*) build=${arg#*=} ;;
    --orders=*) orders=${arg#*=} ;;
    --jobs=*) jobs=${arg#*=} ;;
    --kills=*) kills=${arg#*=} ;;
    --seed=*) seed=${arg#*=} ;;
    --set-names-only) set_names_only=1 ;;
    --all-but=*) all_but=${arg#*=} ;;
    --boots=*) boots=${arg#*=} ;;
    --finer-only) finer_only=1 ;;
    --cluster-bytes=*) cluster_bytes=${arg#*=} ;;
    --growth-only) growth_only=1 ;;
    --seeds=*) seeds=${arg#*=} ;;
    *)
        echo "usage: $0 [--build=DIR] [--orders=N] [--jobs=N] [--kills=N] [--seed=N]" \
            "[--set-names-only] [--all-but=N] [--boots=N] [--finer-only] [--cluster-bytes=N]" \
            "[--growth-only] [--seeds=N]" >&2
        exit 2
        ;;
    esac
done
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$build" && pwd)
binary=$build/bin/mediabridge_fat_tests
if [ ! -x "$binary" ]; then
    echo "$binary is not built: build the test tree first (tools/setup.sh, talmo_build $build)" >&2
    exit 1
fi
home=$(mktemp -d /tmp/talmo-cut-sweep-XXXXXX)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/config" "$home/data" "$home/cache" "$home/runtime" "$home/home"
chmod 700 "$home/runtime"
echo "load before: $(cat /proc/loadavg)"
start=$(date +%s)
status=0
env XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" \
    XDG_RUNTIME_DIR="$home/runtime" HOME="$home/home" TALMO_SYSTEM_DRIVES=0 TALMO_MTP_USB=0 \
    TALMO_REGISTRY="$home/config/registry.db" TALMO_SOURCE_DIR="$source_dir" \
    TALMO_BUILD_DIR="$build" QT_QPA_PLATFORM=offscreen TALMO_AUDIO_OUTPUT=null \
    ASAN_OPTIONS=detect_leaks=0 TALMO_SWEEP_ORDERS="$orders" TALMO_SWEEP_JOBS="$jobs" \
    TALMO_SWEEP_KILLS="$kills" TALMO_CUT_SEED="$seed" \
    TALMO_SWEEP_SET_NAMES_ONLY="$set_names_only" TALMO_SWEEP_ALL_BUT="$all_but" \
    TALMO_SWEEP_BOOTS="$boots" TALMO_SWEEP_BOOT_FINER_ONLY="$finer_only" \
    TALMO_SWEEP_CLUSTER_BYTES="$cluster_bytes" TALMO_SWEEP_GROWTH_ONLY="$growth_only" \
    TALMO_SWEEP_SEEDS="$seeds" \
    "$binary" --gtest_also_run_disabled_tests \
    --gtest_filter=CutSweepOnKernelFat.DISABLED_TheWholeSweep || status=$?
echo "load after: $(cat /proc/loadavg); $(($(date +%s) - start)) s"
exit $status
