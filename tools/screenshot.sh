#!/usr/bin/env bash
# Takes the README's picture of the main window during a run, under a virtual X server:
# the sample files are loaded, "Start Saving Layers" is pressed with JPG chosen, and the
# window is taken while its bar reads "Saving ...".
# usage: tools/screenshot.sh [build-dir] [output.png]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
out=${2:-$root/docs/window.png}
work=${TMPDIR:-/tmp}/marrowfield-demo # its paths show in the picture
mkdir "$work"
trap 'rm -rf "$work"' EXIT

# The program's folder is where its real executable lies, so a copy of it gets a Samples/
# of its own: the samples and a large document that keeps the run going for a while.
mkdir -p "$work/Marrowfield/Samples" "$work/Layers" "$work/config/Quorvane"
cp "$build/bin/marrowfield" "$work/Marrowfield/"
cp "$build/bin/Samples/"*.psd "$work/Marrowfield/Samples/"
"$build/bin/make-large" "$work/Marrowfield/Samples/Mural.psd" 24 >/dev/null 2>&1
printf '[Marrowfield]\nOption=2\nFolder=%s/\n' "$work/Layers" >"$work/config/Quorvane/Quorvane.ini"

XDG_CONFIG_HOME="$work/config" xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
    set -e
    "$0" & pid=$!
    info=
    for _ in $(seq 50); do
        if info=$(xwininfo -name Marrowfield 2>/dev/null) &&
            grep -q "Map State: IsViewable" <<<"$info"; then
            break
        fi
        info=
        sleep 0.2
    done
    [ -n "$info" ] || { echo "the window did not appear" >&2; kill $pid; exit 1; }
    x=$(awk "/Absolute upper-left X/ {print \$4}" <<<"$info")
    y=$(awk "/Absolute upper-left Y/ {print \$4}" <<<"$info")
    w=$(awk "/Width:/ {print \$2}" <<<"$info")
    h=$(awk "/Height:/ {print \$2}" <<<"$info")
    sleep 1
    # Button centres in pixels of the client area (twips / 15).
    xdotool mousemove $((x + 400)) $((y + 199)) click 1 # Load Sample/Example Files
    sleep 1
    xdotool key Escape # "No" to opening the samples folder
    sleep 0.5
    xdotool mousemove $((x + 268)) $((y + 347)) click 1 # Start Saving Layers
    sleep "${MF_SHOT_DELAY:-1}"
    import -window root -crop "${w}x${h}+${x}+${y}" +repage "$1"
    kill $pid
' "$work/Marrowfield/marrowfield" "$out"
echo "wrote $out"
