#!/usr/bin/env bash
# Start-up, for scripts and cluster tasks that run one image each.
#
# `--help` and `--version`: hyperfine runs each alone (no shell) after warm-up runs; medians.
#
# The fixed part of a one-image run: a photo-like 64x48 PNG enlarged x2 to PNG (Lanczos 3) by one
# quorel-resizer-cli run, paired with the same file's decode, resample and PNG write done inside
# one process that has already started (build/bench/item_pixel_work, headers read before its
# clock). Each round times both, the order alternating; the fixed part is the median over rounds
# of (run - pixel work). QUOREL_BENCH_PAIRS sets the rounds (default 3, times 10).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/common.sh"
source "$QUOREL_ROOT/bench/PairedRuns.sh"

PAIRS="${QUOREL_BENCH_PAIRS:-3}"
ROUNDS=$((PAIRS * 10))
[ -x "$CLI" ] || die "build the CLI first (cmake --build build --target quorel-resizer-cli)"
PIXEL_WORK="$QUOREL_ROOT/build/bench/item_pixel_work"
[ -x "$PIXEL_WORK" ] || die "build the pixel work helper first (cmake --build build --target item_pixel_work)"
command -v hyperfine >/dev/null 2>&1 || die "hyperfine is not installed (scripts/setup installs it)"
machine_line

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

startup_ms() {
    hyperfine -N --style none --warmup 3 --runs "$ROUNDS" --export-csv "$work/startup.csv" "$@" >/dev/null 2>&1
    awk -F, 'NR > 1 { printf "%s%.1f", (NR > 2 ? " " : ""), $4 * 1000 }' "$work/startup.csv"
}
read -r help_ms version_ms magick_ms <<<"$(startup_ms "$CLI --help" "$CLI --version" "$MAGICK -version")"
printf 'start-up: quorel-resizer-cli --help %.1f ms, --version %.1f ms (goal <= 20: %s, %s)  [convert -version %.1f ms]\n' \
    "$help_ms" "$version_ms" "$(goal_met "$help_ms" "<=" 20)" "$(goal_met "$version_ms" "<=" 20)" "$magick_ms"

photo_like 64 48 "$BENCH_CACHE/photo-64x48.png" 21
source="$work/one.png"
cp "$BENCH_CACHE/photo-64x48.png" "$source"
mkdir -p "$work/run" "$work/pixels"
one=("$CLI" --mode resize --percent 200 --format png --overwrite --output "$work/run" "$source")

# One warm-up of each, so neither side pays for a cold page cache.
"${one[@]}" >/dev/null 2>&1 || die "failed: ${one[*]}"
"$PIXEL_WORK" 2 "$work/pixels" "$source" >/dev/null || die "failed: $PIXEL_WORK"
# Prints the run's wall-clock and CPU (user + system) milliseconds. Its CPU time barely moves with
# the machine's load, which can stretch the wall-clock time of a run that hands work between threads.
run_once() {
    local TIMEFORMAT='%3R %3U %3S' line
    line="$({ time "${one[@]}" >/dev/null 2>&1; } 2>&1)" || die "failed: ${one[*]}"
    awk -v l="$line" 'BEGIN { split(l, t, " "); printf "%.3f %.3f", t[1] * 1000, (t[2] + t[3]) * 1000 }'
}
runs="" cpus="" pixels="" fixed=""
for ((i = 0; i < ROUNDS; i++)); do
    if ((i % 2 == 0)); then
        read -r run cpu <<<"$(run_once)"
        pixel="$("$PIXEL_WORK" 2 "$work/pixels" "$source")"
    else
        pixel="$("$PIXEL_WORK" 2 "$work/pixels" "$source")"
        read -r run cpu <<<"$(run_once)"
    fi
    runs+="$run"$'\n'
    cpus+="$cpu"$'\n'
    pixels+="$pixel"$'\n'
    fixed+="$(awk -v a="$run" -v b="$pixel" 'BEGIN { print a - b }')"$'\n'
done
fixed_ms="$(printf '%s' "$fixed" | median)"
echo "one-image run: quorel-resizer-cli --mode resize --percent 200 --format png on a 64x48 PNG;"
echo "pixel work: item_pixel_work, decode + Lanczos 3 x2 + our PNG write of the same file in a started process"
printf 'start-up: one-image run %.1f ms = pixel work %.2f ms + fixed part %.1f ms (goal <= 40: %s)  [medians of %d rounds; the run'"'"'s CPU time %.1f ms; load average %s]\n' \
    "$(printf '%s' "$runs" | median)" "$(printf '%s' "$pixels" | median)" "$fixed_ms" \
    "$(goal_met "$fixed_ms" "<=" 40)" "$ROUNDS" "$(printf '%s' "$cpus" | median)" "$(cut -d' ' -f1-3 /proc/loadavg)"
