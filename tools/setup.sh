#!/usr/bin/env bash
# Installs what is missing (Debian 12, as root), builds, and then either starts
# Marrowfield ("run") or runs every test headless ("test").
set -euo pipefail

mode=${1:-}
if [[ "$mode" != run && "$mode" != test ]]; then
    echo "usage: $0 run|test" >&2
    exit 2
fi
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build"

missing=()
while read -r pkg; do
    [[ -z "$pkg" || "$pkg" == \#* ]] && continue
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$pkg")
    fi
done < "$root/tools/debian-packages.txt"
if ((${#missing[@]})); then
    if [[ $(id -u) -ne 0 ]]; then
        echo "Missing Debian packages: ${missing[*]}" >&2
        echo "Run this command as root (or install them with apt-get) first." >&2
        exit 1
    fi
    echo "Installing: ${missing[*]}"
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMF_WERROR=ON
cmake --build "$build" -j "$(nproc)"

if [[ "$mode" == test ]]; then
    exec ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
fi

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
    echo "Marrowfield is built ($build/bin/marrowfield) but needs a graphical display to start," >&2
    echo "and none is set (DISPLAY is empty). Run this command from a desktop session, or start" >&2
    echo "the program under a virtual X server:  xvfb-run -a $build/bin/marrowfield" >&2
    exit 1
fi
exec "$build/bin/marrowfield"
