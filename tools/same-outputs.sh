#!/bin/sh
# Byte identity of two builds: runs each build's marrowfield-split over every document of
# tests/data/psd in every format, plain, with --canvas and with --manifest --srgb, and
# compares the two output trees file by file (names, bytes and what was printed).
# Usage: tools/same-outputs.sh OLD_BUILD_DIR NEW_BUILD_DIR [WORK_DIR]
# Exit status 0 when every output is identical, 1 otherwise (the differences are listed).
set -eu

old=$(cd "${1:?usage: same-outputs.sh OLD_BUILD NEW_BUILD [WORK_DIR]}" && pwd)
new=$(cd "${2:?usage: same-outputs.sh OLD_BUILD NEW_BUILD [WORK_DIR]}" && pwd)
work=${3:-${TMPDIR:-/tmp}/marrowfield-same}
root=$(cd "$(dirname "$0")/.." && pwd)
rm -rf "$work" && mkdir -p "$work"

# Every document under its folder's name, so that output names do not collide.
docs=$work/docs
mkdir -p "$docs"
for f in "$root"/tests/data/psd/*/*.ps[db]; do
    case=$(basename "$(dirname "$f")")
    cp "$f" "$docs/$case-$(basename "$f")"
done
echo "$(ls "$docs" | wc -l) documents"

for side in old new; do
    eval bin=\$$side/bin/marrowfield-split
    for fmt in psd jpg bmp png webp; do
        for variant in plain canvas manifest; do
            case $variant in
            plain) extra= ;;
            canvas) extra=--canvas ;;
            manifest) extra="--manifest --srgb" ;;
            esac
            out=$work/$side/$fmt-$variant
            mkdir -p "$out"
            # shellcheck disable=SC2086
            (cd "$docs" && "$bin" --jobs 2 --format "$fmt" $extra --output "$out" ./*) \
                >"$out.stdout" 2>"$out.stderr" || true
        done
    done
done

if diff -r "$work/old" "$work/new" >"$work/differences"; then
    echo "identical: $(find "$work/new" -type f | wc -l) files"
else
    echo "different:" >&2
    cat "$work/differences" >&2
    exit 1
fi
