# Shared by ./run and ./test: install what the build and the tests need, then configure and build.
# shellcheck shell=bash

TALMO_PACKAGES=(
    build-essential cmake ninja-build pkg-config git
    libgtest-dev libgmock-dev googletest libbenchmark-dev
    libsqlite3-dev sqlite3
    qt6-base-dev qt6-qpa-plugins qt6-multimedia-dev pulseaudio
    libavformat-dev libavcodec-dev libavutil-dev libswresample-dev ffmpeg
    libcdio-dev libcdio-paranoia-dev libiso9660-dev libcdio-utils
    libmtp-dev libcurl4-openssl-dev libminizip-dev zlib1g-dev zip unzip
    libpugixml-dev libxml2-utils libtag1-dev libudev-dev libpulse-dev id3v2
    python3 python3-mutagen python3-pycdlib genisoimage xorriso dosfstools tzdata
    desktop-file-utils sox sg3-utils strace cd-paranoia fusefat user-mode-linux kmod dmsetup mtools
    bchunk python3-crcmod imagemagick dbus-daemon xvfb xauth trayer ccache
    clang libclang-rt-dev
    rsync fonts-nanum curl
    libchromaprint-dev libchromaprint-tools
    xdg-utils
)

talmo_install_packages() {
    local missing=()
    local p
    for p in "${TALMO_PACKAGES[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$p")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# talmo_build <build dir> <cmake args...>; TALMO_JOBS caps the parallel jobs (default: every core);
# TALMO_BUILD_TARGET builds that target (and what it needs) instead of everything.
talmo_build() {
    local dir=$1
    shift
    local launcher=()
    if command -v ccache >/dev/null 2>&1; then
        # Paths below the checkout are hashed relative to it, and the build folder's own path is
        # left out of the debug information's hash, so that another clone of the same sources
        # (CI's, a second work tree) finds the objects this one compiled. The settings ride in
        # the launcher, so a later `ninja` run by hand keeps them too.
        local ccache_run="env;CCACHE_BASEDIR=$PWD;CCACHE_NOHASHDIR=1;ccache"
        launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER="$ccache_run" -DCMAKE_C_COMPILER_LAUNCHER="$ccache_run")
    fi
    if [ ! -f "$dir/build.ninja" ]; then
        # Room for the sanitized, the fuzz and the run builds together (set once, with the tree).
        if [ ${#launcher[@]} -gt 0 ]; then ccache --max-size=20G >/dev/null 2>&1 || true; fi
        cmake -S . -B "$dir" -G Ninja "${launcher[@]}" "$@"
    fi
    cmake --build "$dir" -j "${TALMO_JOBS:-$(nproc)}" ${TALMO_BUILD_TARGET:+--target "$TALMO_BUILD_TARGET"}
}
