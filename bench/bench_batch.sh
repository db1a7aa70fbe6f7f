#!/usr/bin/env bash
# A batch as a power user would script it: 40 photo-like 3000x2000 JPEGs fitted into 1920x1080
# as JPEG Q 90 with Lanczos 3. Ours: one quorel-resizer-cli run over the whole list. Theirs: a
# shell loop of `vips resize` calls (--kernel lanczos3 --gap 0, Q 90, optimised Huffman tables),
# the same list split between two such loops running side by side, and the same libvips calls made
# by one process over the whole list (build/bench/vips_batch_resize). How much of a loop is
# process start-up is measured with as many `vips --version` runs as the loop has files. Pairs run
# interleaved; each ratio is the median of per-pair ratios. QUOREL_BENCH_PAIRS sets the pairs
# (default 3).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/common.sh"
source "$QUOREL_ROOT/bench/PairedRuns.sh"

PAIRS="${QUOREL_BENCH_PAIRS:-3}"
[ -x "$CLI" ] || die "build the CLI first (cmake --build build --target quorel-resizer-cli)"
ONE_PROCESS="$QUOREL_ROOT/build/bench/vips_batch_resize"
[ -x "$ONE_PROCESS" ] || die "build the libvips batch helper first (cmake --build build --target vips_batch_resize)"
machine_line

# Four distinct pictures, each under ten names (hard links), so the page cache treats both sides alike.
folder="$BENCH_CACHE/batch-3000x2000"
mkdir -p "$folder"
for seed in 1 2 3 4; do
    photo_like 3000 2000 "$BENCH_CACHE/photo-3000x2000-$seed.jpg" $((seed + 10))
    for i in $(seq 0 9); do
        name="$folder/img_$(printf '%02d' $((seed * 10 + i - 10))).jpg"
        [ -e "$name" ] || ln "$BENCH_CACHE/photo-3000x2000-$seed.jpg" "$name"
    done
done
mapfile -t sources < <(find "$folder" -name 'img_*.jpg' | sort)
[ "${#sources[@]}" -eq 40 ] || die "expected 40 batch sources in $folder"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/ours" "$work/vips" "$work/vips-one"
# 3000x2000 fitted into 1920x1080 is a scale of 0.54 (1620x1080).
cat >"$work/loop.sh" <<'EOF'
#!/usr/bin/env bash
out="$1"; shift
for f in "$@"; do
    n="$(basename "$f" .jpg)"
    vips resize "$f" "$out/$n.jpg[Q=90,optimize_coding]" 0.54 --kernel lanczos3 --gap 0
done
EOF
cat >"$work/two-loops.sh" <<'EOF'
#!/usr/bin/env bash
out="$1"; shift
half=$(( $# / 2 ))
"$(dirname "$0")/loop.sh" "$out" "${@:1:half}" &
"$(dirname "$0")/loop.sh" "$out" "${@:half+1}" &
wait
EOF
# What a loop pays per file before any image work: starting a process and setting up libvips.
cat >"$work/start-ups.sh" <<'EOF'
#!/usr/bin/env bash
for ((i = 0; i < $1; i++)); do
    vips --version >/dev/null
done
EOF
chmod +x "$work/loop.sh" "$work/two-loops.sh" "$work/start-ups.sh"
ours=("$CLI" --mode resize --fit 1920x1080 --filter default --format jpg --compression 10 --output "$work/ours"
    --suffix _q --overwrite "${sources[@]}")

echo "ours: one quorel-resizer-cli --mode resize --fit 1920x1080 --format jpg --compression 10 over the 40 files"
echo "vips-loop: 40 sequential 'vips resize 0.54 --kernel lanczos3 --gap 0' to Q 90; two-loops: two such loops over halves at once"
echo "vips-one-process: vips_batch_resize, the same resize and save through the libvips API for all 40 files in one process"
echo "start-ups: 40 sequential 'vips --version' (process start and libvips set-up, no image), paired with the vips loop"
paired "$PAIRS" -- "${ours[@]}" -- "$work/loop.sh" "$work/vips" "${sources[@]}"
printf 'batch ours/vips-loop = %.2f (goal <= 1.0)  [ours %.2f s, vips loop %.2f s]  peak RSS ours/vips = %.2f\n' \
    "$PAIR_RATIO" "$PAIR_OURS" "$PAIR_THEIRS" "$PAIR_RSS"
paired "$PAIRS" -- "$work/start-ups.sh" "${#sources[@]}" -- "$work/loop.sh" "$work/vips" "${sources[@]}"
printf 'batch start-up share of the vips loop = %.0f %%  [start-ups %.2f s (%.0f ms a process), vips loop %.2f s]\n' \
    "$(awk -v r="$PAIR_RATIO" 'BEGIN { print r * 100 }')" "$PAIR_OURS" \
    "$(awk -v t="$PAIR_OURS" -v n="${#sources[@]}" 'BEGIN { print t * 1000 / n }')" "$PAIR_THEIRS"
paired "$PAIRS" -- "${ours[@]}" -- "$ONE_PROCESS" 0.54 "$work/vips-one" '[Q=90,optimize_coding]' "${sources[@]}"
printf 'batch ours/vips-one-process = %.2f (goal <= 1.0)  [ours %.2f s, vips one process %.2f s]  peak RSS ours/vips = %.2f\n' \
    "$PAIR_RATIO" "$PAIR_OURS" "$PAIR_THEIRS" "$PAIR_RSS"
paired "$PAIRS" -- "${ours[@]}" -- "$work/two-loops.sh" "$work/vips" "${sources[@]}"
printf 'batch ours/two-loops = %.2f (goal <= 1.0)  [ours %.2f s, two loops %.2f s]\n' \
    "$PAIR_RATIO" "$PAIR_OURS" "$PAIR_THEIRS"
printf 'JPEG size ours/vips (first file) = %s (goal 0.95...1.05)\n' \
    "$(size_ratio "$work/ours/img_00_q.jpg" "$work/vips/img_00.jpg")"
if cmp -s "$work/vips/img_00.jpg" "$work/vips-one/img_00.jpg"; then
    echo "vips-one-process output is byte for byte the vips loop's (first file)"
else
    echo "note: vips-one-process output differs from the vips loop's (first file)"
fi
