#!/bin/sh
# Benchmark: marrowfield-split against psd-tools and ImageMagick on one large
# layered document (made by make-large), each exporting every layer to JPG and BMP.
# Usage: bench/run.sh BUILD_DIR [WORK_DIR]
# OLD_BUILD=DIR adds the marrowfield-split of another build (sides old and old-1job), so that
# a change is measured beside what it changes, in one run.
# Prints wall time (s) and peak resident memory (MB, /usr/bin/time %M) per side: the
# fastest of RUNS runs (default 3) and the largest peak seen.
set -eu

build=$(cd "${1:?usage: run.sh BUILD_DIR [WORK_DIR]}" && pwd)
work=${2:-${TMPDIR:-/tmp}/marrowfield-bench}
here=$(cd "$(dirname "$0")" && pwd)
split=$build/bin/marrowfield-split
maker=$build/bin/make-large
python=/usr/bin/python3
[ -x "$python" ] || python=python3

for tool in "$split" "$maker" /usr/bin/time; do
    [ -x "$tool" ] || { echo "run.sh: $tool is missing (build marrowfield-split and make-large)" >&2; exit 1; }
done
"$python" -c "import psd_tools" 2>/dev/null || { echo "run.sh: $python has no psd_tools" >&2; exit 1; }
command -v convert >/dev/null || { echo "run.sh: ImageMagick's convert is missing" >&2; exit 1; }

mkdir -p "$work"
doc=$work/large.psd
[ -f "$doc" ] || "$maker" "$doc"
echo "document: $doc ($(du -m "$doc" | cut -f1) MB)"

runs=${RUNS:-3}

. "$here/measure.sh"

floor=$build/bin/jpeg-floor
printf '%-6s %-12s %9s %10s\n' format side "wall s" "peak MB"
for fmt in jpg bmp psd; do
    old=${OLD_BUILD:+old old-1job}
    sides="ours ours-1job $old psdtools magick"
    [ "$fmt" = psd ] && sides="ours ours-1job $old psdtools" # ImageMagick writes no layer PSDs
    wall_magick=0 rss_magick=0
    for side in $sides; do
        out=$work/out-$side-$fmt
        case $side in
        ours) r=$(measure "$side-$fmt" "$out" timed "$split" --format "$fmt" --output "$out" "$doc") ;;
        ours-1job) r=$(measure "$side-$fmt" "$out" timed "$split" --jobs 1 --format "$fmt" --output "$out" "$doc") ;;
        old) r=$(measure "$side-$fmt" "$out" timed "$OLD_BUILD/bin/marrowfield-split" --format "$fmt" --output "$out" "$doc") ;;
        old-1job) r=$(measure "$side-$fmt" "$out" timed "$OLD_BUILD/bin/marrowfield-split" --jobs 1 --format "$fmt" --output "$out" "$doc") ;;
        psdtools) r=$(measure "$side-$fmt" "$out" timed "$python" "$here/psdtools_split.py" "$fmt" "$out" "$doc") ;;
        magick)
            if [ "$fmt" = jpg ]; then
                r=$(measure "$side-$fmt" "$out" timed convert "$doc" -quality 100 +adjoin "$out/layer-%d.jpg")
            else
                r=$(measure "$side-$fmt" "$out" timed convert "$doc" +adjoin "$out/layer-%d.bmp")
            fi ;;
        esac
        [ -n "$r" ] || exit 1
        set -- $r
        eval "wall_$(echo "$side" | tr -d -- '-')=$1 rss_$(echo "$side" | tr -d -- '-')=$2"
        printf '%-6s %-12s %9.2f %10.1f   (%s files)\n' "$fmt" "$side" "$1" "$(awk -v k="$2" 'BEGIN { print k / 1024 }')" \
            "$(ls "$out" | wc -l)"
    done
    # Ratios: how many times faster our side is, and its peak memory as a share.
    awk -v f="$fmt" -v wo="$wall_ours" -v wp="$wall_psdtools" -v wm="$wall_magick" \
        -v ro="$rss_ours" -v rp="$rss_psdtools" -v rm="$rss_magick" 'BEGIN {
        if (wo <= 0) wo = 0.01
        if (wm > 0)
            printf "%-6s speed-up vs psd-tools %.1fx, vs ImageMagick %.1fx; peak memory %.0f%% of psd-tools, %.0f%% of ImageMagick\n",
                f, wp / wo, wm / wo, 100 * ro / rp, 100 * ro / rm
        else # ImageMagick did not take part
            printf "%-6s speed-up vs psd-tools %.1fx; peak memory %.0f%% of psd-tools\n", f, wp / wo, 100 * ro / rp }'
done
if [ -x "$floor" ]; then
    best=$(i=0; while [ "$i" -lt "$runs" ]; do "$floor" "$doc"; i=$((i + 1)); done | sort -n | head -n 1)
    echo "floor  TurboJPEG encode alone of the same pixels, one thread: $best s"
fi
