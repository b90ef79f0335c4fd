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
#                      [--set-names-only]
#
# DIR: a sanitized test tree with the kernel-FAT tests built (default build/test); N orders an
# interval (80; twice that in the replacement and the removal), N states judged side by side (3),
# the first N volume flushes of the removal killed at (8), the seed of the orders (1401).
# --set-names-only: the run logged, then only the first commands on the set's folder second names.
set -eu
build=build/test
orders=80
jobs=3
kills=8
seed=1401
set_names_only=0
for arg in "$@"; do
    case $arg in
    --build=*) build=${arg#*=} ;;
    --orders=*) orders=${arg#*=} ;;
    --jobs=*) jobs=${arg#*=} ;;
    --kills=*) kills=${arg#*=} ;;
    --seed=*) seed=${arg#*=} ;;
    --set-names-only) set_names_only=1 ;;
    *)
        echo "usage: $0 [--build=DIR] [--orders=N] [--jobs=N] [--kills=N] [--seed=N]" \
            "[--set-names-only]" >&2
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
    TALMO_SWEEP_SET_NAMES_ONLY="$set_names_only" \
    "$binary" --gtest_also_run_disabled_tests \
    --gtest_filter=CutSweepOnKernelFat.DISABLED_TheWholeSweep || status=$?
echo "load after: $(cat /proc/loadavg); $(($(date +%s) - start)) s"
exit $status
