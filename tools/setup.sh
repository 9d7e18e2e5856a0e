#!/usr/bin/env bash
# Installs what is missing (Debian 12), builds, and then either starts Marrowfield
# ("run"), runs every test headless ("test"), runs every test in a build checked by
# AddressSanitizer and UndefinedBehaviorSanitizer ("sanitize", in build-asan), or runs each
# fuzz target for FUZZ_SECONDS seconds ("fuzz", in build-fuzz; by default 150 for documents,
# where inputs reach the most code, and 40 for bitmaps and fonts). Run as a normal user, it
# asks for root (sudo) only for apt-get, and the build folders stay the user's.
set -euo pipefail

mode=${1:-}
if [[ "$mode" != run && "$mode" != test && "$mode" != sanitize && "$mode" != fuzz ]]; then
    echo "usage: $0 run|test|sanitize|fuzz" >&2
    exit 2
fi
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build"

# "run" needs only the [run] section of the list; every other mode needs all of it.
missing=()
section=run
while read -r pkg; do
    pkg=${pkg%%#*}
    pkg=${pkg//[[:space:]]/}
    [[ -z "$pkg" ]] && continue
    if [[ "$pkg" =~ ^\[(.*)\]$ ]]; then
        section=${BASH_REMATCH[1]}
        continue
    fi
    [[ "$mode" == run && "$section" != run ]] && continue
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$pkg")
    fi
done < "$root/tools/debian-packages.txt"
if ((${#missing[@]})); then
    sudo=()
    if [[ $(id -u) -ne 0 ]]; then
        if ! command -v sudo >/dev/null; then
            echo "Missing Debian packages: ${missing[*]}" >&2
            echo "Install them as root (apt-get install ...) or install sudo, then run this again." >&2
            exit 1
        fi
        sudo=(sudo)
    fi
    echo "Installing: ${missing[*]}"
    "${sudo[@]}" apt-get update
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
fi

if [[ -e "$build" && ! -O "$build" && $(id -u) -ne 0 ]]; then
    echo "$build belongs to another user (an earlier run as root?)." >&2
    echo "Remove it (sudo rm -rf '$build') and run this again." >&2
    exit 1
fi

# The checked builds use clang: its libFuzzer and sanitizer runtimes come with Debian's clang.
checked_build() { # folder, extra cmake options...
    local dir=$1
    shift
    CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$dir" -G Ninja \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMF_WERROR=ON "$@"
}

if [[ "$mode" == sanitize ]]; then
    # ctest sets the sanitizer options for each test (tests/CMakeLists.txt).
    checked_build "$root/build-asan" -DMF_SANITIZE=ON
    cmake --build "$root/build-asan" -j "$(nproc)"
    exec ctest --test-dir "$root/build-asan" --output-on-failure -j "$(nproc)"
fi

if [[ "$mode" == fuzz ]]; then
    fuzz="$root/build-fuzz"
    checked_build "$fuzz" -DMF_FUZZ=ON
    cmake --build "$fuzz" -j "$(nproc)" --target fuzz-psd fuzz-bmp fuzz-font
    export ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    export LSAN_OPTIONS=suppressions="$root/tests/lsan.supp"
    failed=()
    for target in psd bmp font; do
        # New inputs go to a working corpus in the build folder; the committed seeds stay as
        # they are. 64 KiB inputs keep group nesting shallow (a known fault, fixed separately).
        seconds=${FUZZ_SECONDS:-$([[ $target == psd ]] && echo 150 || echo 40)}
        work="$fuzz/corpus/$target"
        artifacts="$fuzz/findings/$target/"
        mkdir -p "$work" "$artifacts"
        dict=()
        [[ -f "$root/tests/fuzz/$target.dict" ]] && dict=(-dict="$root/tests/fuzz/$target.dict")
        echo "== fuzz-$target for $seconds s"
        if ! nice "$fuzz/bin/fuzz-$target" -max_total_time="$seconds" -max_len=65536 \
            -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 "${dict[@]}" \
            -artifact_prefix="$artifacts" "$work" "$root/tests/fuzz/corpus/$target" \
            > "$fuzz/fuzz-$target.log" 2>&1; then
            tail -n 60 "$fuzz/fuzz-$target.log" >&2
            failed+=("$target")
        fi
        grep -E '^(Done|stat::number_of_executed_units)' "$fuzz/fuzz-$target.log" || true
    done
    if ((${#failed[@]})); then
        echo "Findings in: ${failed[*]} (inputs in $fuzz/findings/; add each to" \
            "tests/fuzz/regressions/<target>/)" >&2
        exit 1
    fi
    exit 0
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMF_WERROR=ON
cmake --build "$build" -j "$(nproc)"

if [[ "$mode" == test ]]; then
    exec ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
fi

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
    echo "Marrowfield is built ($build/bin/marrowfield) but needs a graphical display to start," >&2
    echo "and none is set (DISPLAY is empty). Run this command from a desktop session, or start" >&2
    echo "the program under a virtual X server (Debian package xvfb):" >&2
    echo "    xvfb-run -a $build/bin/marrowfield" >&2
    exit 1
fi
exec "$build/bin/marrowfield"
