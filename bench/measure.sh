# Sourced by the benchmarks; needs $runs and $work.
# measure NAME OUTDIR COMMAND...: "wall peakKB" of the command, each run into a fresh OUTDIR:
# the fastest wall time of $runs runs and the largest peak.
measure() {
    name=$1 dir=$2
    shift 2
    i=0
    while [ "$i" -lt "$runs" ]; do
        rm -rf "$dir" && mkdir -p "$dir"
        "$@" >/dev/null 2>"$work/$name.err" || { echo "$(basename "$0"): $name failed:" >&2; cat "$work/$name.err" >&2; exit 1; }
        tail -n 1 "$work/$name.err" # /usr/bin/time appends its line last on stderr
        i=$((i + 1))
    done | awk '!/^[0-9.]+ [0-9]+$/ { bad = 1; exit }
        NR == 1 || $1 < w { w = $1 } $2 > m { m = $2 }
        END { if (bad || !NR) exit 1; print w, m }'
}
timed() { /usr/bin/time -f "%e %M" "$@"; }
