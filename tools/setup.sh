#!/usr/bin/env bash
# Installs what is missing (Debian 12), builds, and then either starts Marrowfield
# ("run") or runs every test headless ("test"). Run as a normal user, it asks for
# root (sudo) only for apt-get, and the build folder stays the user's.
set -euo pipefail

mode=${1:-}
if [[ "$mode" != run && "$mode" != test ]]; then
    echo "usage: $0 run|test" >&2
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
