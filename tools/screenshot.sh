#!/usr/bin/env bash
# Takes the README's picture of the main window under a virtual X server.
# usage: tools/screenshot.sh [build-dir] [output.png]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
out=${2:-$root/docs/window.png}
config=$(mktemp -d)
trap 'rm -rf "$config"' EXIT

XDG_CONFIG_HOME="$config" xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
    set -e
    "$0" & pid=$!
    geometry=
    for _ in $(seq 50); do
        if info=$(xwininfo -name Marrowfield 2>/dev/null) &&
            grep -q "Map State: IsViewable" <<<"$info"; then
            x=$(awk "/Absolute upper-left X/ {print \$4}" <<<"$info")
            y=$(awk "/Absolute upper-left Y/ {print \$4}" <<<"$info")
            w=$(awk "/Width:/ {print \$2}" <<<"$info")
            h=$(awk "/Height:/ {print \$2}" <<<"$info")
            geometry="${w}x${h}+${x}+${y}"
            break
        fi
        sleep 0.2
    done
    [ -n "$geometry" ] || { echo "the window did not appear" >&2; kill $pid; exit 1; }
    sleep 1
    import -window root -crop "$geometry" +repage "$1"
    kill $pid
' "$build/bin/marrowfield" "$out"
echo "wrote $out"
