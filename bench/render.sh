#!/bin/sh
# Benchmark of the merged render: `marrowfield-split --merge 0 --format png` on the bench document
# (made by make-large) beside psd-tools' composite() saved as PNG and beside the PNG export of all
# its layers; then the peak memory of the merged render of the huge PSB (made by make-huge).
# Usage: bench/render.sh BUILD_DIR [WORK_DIR]
# Prints wall time (s) and peak resident memory (MB, /usr/bin/time %M) per side: the fastest of
# RUNS runs (default 3) and the largest peak seen. Figures only: nothing here passes or fails on
# time. The documents are made once into WORK_DIR and kept (the huge one is 1.27 GB).
set -eu

build=$(cd "${1:?usage: render.sh BUILD_DIR [WORK_DIR]}" && pwd)
work=${2:-${TMPDIR:-/tmp}/marrowfield-bench}
split=$build/bin/marrowfield-split
here=$(cd "$(dirname "$0")" && pwd)
python=/usr/bin/python3
[ -x "$python" ] || python=python3

for tool in "$split" "$build/bin/make-large" "$build/bin/make-huge" /usr/bin/time; do
    [ -x "$tool" ] || { echo "render.sh: $tool is missing (build marrowfield-split, make-large and make-huge)" >&2; exit 1; }
done
"$split" --help 2>&1 | grep -q -- --merge ||
    { echo "render.sh: $split does not support --merge: nothing to measure" >&2; exit 1; }
"$python" -c "import psd_tools" 2>/dev/null || { echo "render.sh: $python has no psd_tools" >&2; exit 1; }

mkdir -p "$work"
doc=$work/large.psd huge=$work/huge.psb
[ -f "$doc" ] || "$build/bin/make-large" "$doc"
[ -f "$huge" ] || "$build/bin/make-huge" "$huge"
echo "document: $doc ($(du -m "$doc" | cut -f1) MB); huge: $huge ($(du -m "$huge" | cut -f1) MB)"

runs=${RUNS:-3}

. "$here/measure.sh"
# psd-tools' own rendering (ignore_preview: not the stored composite), saved as PNG.
composite='import sys, warnings; warnings.simplefilter("ignore")
from psd_tools import PSDImage
PSDImage.open(sys.argv[1]).composite(ignore_preview=True).save(sys.argv[2])'
show() { # SIDE "wall peakKB" OUTDIR
    set -- "$1" $2 "$3"
    printf '%-16s %9.2f %10.1f   (%s files)\n' "$1" "$2" "$(awk -v k="$3" 'BEGIN { print k / 1024 }')" "$(ls "$4" | wc -l)"
}

printf '%-16s %9s %10s\n' side "wall s" "peak MB"
merged=$(measure merge "$work/out-merge" timed "$split" --merge 0 --format png -o "$work/out-merge" "$doc")
show "merge 0" "$merged" "$work/out-merge"
psdtools=$(measure psdtools "$work/out-psdtools" timed "$python" -c "$composite" "$doc" "$work/out-psdtools/large.png")
show "psd-tools" "$psdtools" "$work/out-psdtools"
layers=$(measure layers "$work/out-layers" timed "$split" --format png -o "$work/out-layers" "$doc")
show "layers (png)" "$layers" "$work/out-layers"
awk -v m="${merged% *}" -v p="${psdtools% *}" -v l="${layers% *}" -v mr="${merged#* }" -v pr="${psdtools#* }" 'BEGIN {
    if (m <= 0) m = 0.01
    printf "merge 0: %.1fx faster than psd-tools, peak memory %.0f%% of it; %.2fx the time of the export of all its layers\n",
        p / m, 100 * mr / pr, m / (l > 0 ? l : 0.01) }'

runs=1 # one run of the huge document is enough for its peak
r=$(measure huge "$work/out-huge" timed "$split" --merge 0 --format png -o "$work/out-huge" "$huge")
show "merge 0, huge" "$r" "$work/out-huge"
rm -rf "$work/out-huge" # 30000 x 20000 RGBA, no need to keep it
