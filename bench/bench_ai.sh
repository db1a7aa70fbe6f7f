#!/usr/bin/env bash
# The AI upscale as a user meets it: our CLI (one process: reads the source, runs upscayl-bin, moves
# the result into place) against upscayl-bin run alone with the arguments the pipeline passes it.
# The ratio is what the pipeline adds around the upscaler. Pairs run interleaved; each ratio is the
# median of the per-pair ratios. QUOREL_BENCH_PAIRS sets the number of pairs (default 3: the
# upscaler is slow on a software Vulkan device).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/common.sh"
source "$QUOREL_ROOT/bench/PairedRuns.sh"

PAIRS="${QUOREL_BENCH_PAIRS:-3}"
MODEL=upscayl-lite-4x
BIN="$QUOREL_ROOT/Resources/bin/upscayl-bin"
MODELS="$QUOREL_ROOT/Resources/models"
[ -x "$CLI" ] || die "build the CLI first (cmake --build build --target quorel-resizer-cli)"
[ -x "$BIN" ] || die "no upscaler at $BIN (run scripts/setup)"
[ -f "$MODELS/$MODEL.param" ] || die "no model $MODEL in $MODELS (run scripts/setup)"
machine_line

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
echo "pipeline: quorel-resizer-cli --mode ai --ai-engine gpu --model $MODEL --scale 4 --format png (whole process, PNG out)"
echo "raw:      upscayl-bin -i SRC -o OUT.png -m Resources/models -n $MODEL -z 4 -s 4 -f png -c 0 -j 1:2:2"
echo "          (the arguments the pipeline passes for this job)"
echo "goal: time pipeline/raw <= 1.05"

for size in 32 64; do
    for ext in png jpg; do
        src="$BENCH_CACHE/photo-${size}x${size}.$ext"
        photo_like "$size" "$size" "$src" 3
        mkdir -p "$work/pipeline"
        paired "$PAIRS" -- "$CLI" --mode ai --ai-engine gpu --model "$MODEL" --scale 4 --format png \
            --output "$work/pipeline" --suffix _q --overwrite "$src" \
            -- "$BIN" -i "$src" -o "$work/raw.png" -m "$MODELS" -n "$MODEL" -z 4 -s 4 -f png -c 0 -j 1:2:2
        printf 'ai %-28s pipeline/raw = %.2f (goal <= 1.05)  [pipeline %.3f s, raw %.3f s]\n' \
            "${size}x${size} ${ext^^} -> $((size * 4))x$((size * 4)) PNG" "$PAIR_RATIO" "$PAIR_OURS" "$PAIR_THEIRS"
    done
done
