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
    for _ in $(seq 50); do
        id=$(xwininfo -root -tree | awk "/\"Marrowfield\"/ {print \$1; exit}")
        [ -n "$id" ] && break
        sleep 0.2
    done
    sleep 1
    import -window "$id" "$1"
    kill $pid
' "$build/bin/marrowfield" "$out"
echo "wrote $out"
