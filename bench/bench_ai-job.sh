#!/usr/bin/env bash
# An AI job on our processor engine as a user meets it, against the engine alone on the same
# files: what decoding, the sandboxed worker, encoding and publishing add around the engine. Then
# the peak memory of a large job, summed over every process of it (the worker included).
#
#   job:    quorel-resizer-cli --mode ai --ai-engine cpu --model M --format png over N copies of a
#           320x240 photo-like PNG (whole process: reads each source in a worker, runs the engine
#           there, writes each PNG result and publishes it)
#   engine: bench_ai-cpu --engine-only M over the same N files (whole process: loads the model
#           once, decodes each file with libvips and upscales it; nothing is written)
# Both sides on the same two processors (taskset), interleaved pairs; QUOREL_BENCH_PAIRS sets how
# many (default 3).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/common.sh"
source "$QUOREL_ROOT/bench/PairedRuns.sh"

PAIRS="${QUOREL_BENCH_PAIRS:-3}"
ENGINE="$QUOREL_ROOT/build/bench/bench_ai-cpu"
[ -x "$CLI" ] || die "build the CLI first (cmake --build build --target quorel-resizer-cli)"
[ -x "$ENGINE" ] || die "build the engine benchmark first (cmake --build build --target bench_ai-cpu)"
machine_line
# The first two processors of this shell's mask ("0-3,8" lists 0,1,2,3,8).
cpus="$(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' |
    awk -F- '{ for (c = $1; c <= ($2 == "" ? $1 : $2); c++) print c }' | head -n 2 | paste -sd,)"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
src="$BENCH_CACHE/photo-320x240.png"
photo_like 320 240 "$src" 3

echo "job:    quorel-resizer-cli --mode ai --ai-engine cpu --model M --scale 4 --format png, N sources"
echo "engine: bench_ai-cpu --engine-only M, the same N sources (model loaded once, no output written)"
echo "both on processors $cpus; goal: job/engine <= 1.03"
for case in "upscayl-lite-4x 8" "upscayl-standard-4x 2"; do
    read -r model count <<<"$case"
    files=()
    for ((i = 0; i < count; i++)); do
        cp "$src" "$work/in-$model-$i.png"
        files+=("$work/in-$model-$i.png")
    done
    mkdir -p "$work/out"
    paired "$PAIRS" -- taskset -c "$cpus" "$CLI" --mode ai --ai-engine cpu --model "$model" --scale 4 --format png \
        --output "$work/out" --suffix _q --overwrite "${files[@]}" \
        -- taskset -c "$cpus" "$ENGINE" --engine-only "$model" "${files[@]}"
    printf 'ai-job %-40s job/engine = %.3f (goal <= 1.03: %s)  [job %.3f s, engine %.3f s, %s items]\n' \
        "$model 320x240 -> 1280x960 PNG" "$PAIR_RATIO" "$(goal_met "$PAIR_RATIO" '<=' 1.03)" "$PAIR_OURS" \
        "$PAIR_THEIRS" "$count"
done

big="$BENCH_CACHE/photo-2000x1500.jpg"
photo_like 2000 1500 "$big" 5
echo "memory: quorel-resizer-cli --mode ai --ai-engine cpu --model upscayl-standard-4x, 2000x1500 JPEG -> 8000x6000 PNG,"
echo "        every core; peak of the summed Pss of every process of the job, sampled every 10 ms"
mkdir -p "$work/big"
timed result "$CLI" --mode ai --ai-engine cpu --model upscayl-standard-4x --scale 4 --format png \
    --output "$work/big" --suffix _q --overwrite "$big"
read -r secs kib <<<"$result"
gib="$(awk -v k="$kib" 'BEGIN { printf "%.2f", k / 1048576 }')"
largest="$(awk -v k="$TIMED_LARGEST" 'BEGIN { printf "%.2f", k / 1048576 }')"
printf 'ai-job %-40s peak = %s GiB summed (goal <= 1.5: %s)  [largest process %s GiB, %s processes, %.1f s]\n' \
    "standard 2000x1500 -> 8000x6000 PNG" "$gib" "$(goal_met "$gib" '<=' 1.5)" "$largest" "$TIMED_PROCESSES" "$secs"
