#!/usr/bin/env bash
# Kills marrowfield-split with SIGKILL at random moments of an export, many times, and checks
# that every output is the complete old or the complete new file, and that the next run
# leaves nothing but outputs.  Usage: bench/kill-test.sh BUILD [KILLS] [WORKDIR]
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD [KILLS] [WORKDIR]}" && pwd)
kills=${2:-300}
work=${3:-$(mktemp -d)}
split="$build/bin/marrowfield-split"
mkdir -p "$work/v1" "$work/v2"
"$build/bin/make-large" "$work/v1/big.psd" 4 1200 900 >/dev/null
"$build/bin/make-large" "$work/v2/big.psd" 4 2400 1800 >/dev/null
failures=0
for format in psd jpg bmp; do
    rm -rf "$work/old" "$work/new" "$work/out"
    mkdir -p "$work/old" "$work/new" "$work/out"
    "$split" --format $format --output "$work/old" "$work/v1/big.psd" >/dev/null
    start=$(date +%s%N)
    "$split" --format $format --output "$work/new" "$work/v2/big.psd" >/dev/null
    span_ms=$(( ($(date +%s%N) - start) / 1000000 + 1 ))
    for ((i = 0; i < kills / 3; i++)); do
        cp -p "$work/old/"* "$work/out/"
        "$split" --format $format --output "$work/out" "$work/v2/big.psd" >/dev/null 2>&1 &
        pid=$!
        sleep "$(awk -v ms=$((RANDOM % span_ms)) 'BEGIN { printf "%.3f", ms / 1000 }')"
        kill -KILL $pid 2>/dev/null || true
        wait $pid 2>/dev/null || true
        for f in "$work/out/"*; do
            name=$(basename "$f")
            if ! cmp -s "$f" "$work/new/$name" && ! cmp -s "$f" "$work/old/$name"; then
                echo "$format kill $i: $name is neither old nor new" >&2
                failures=$((failures + 1))
            fi
        done
    done
    "$split" --format $format --output "$work/out" "$work/v2/big.psd" >/dev/null
    if [[ -n "$(find "$work/out" -name '.mf-*')" ]] || ! diff -rq "$work/out" "$work/new" >/dev/null; then
        echo "$format: the run after the kills left more than its outputs" >&2
        failures=$((failures + 1))
    fi
    echo "$format: $((kills / 3)) kills within ${span_ms} ms runs"
done
echo "$((kills / 3 * 3)) kills, $failures failures"
[[ $failures -eq 0 ]]
