#!/usr/bin/env bash
# First what an item and a process cost beyond their pixels: 200 photo-like 64x48 PNGs enlarged
# x2 to PNG by one quorel-resizer-cli run, paired with the same run over one of them; the
# difference over 199 is the cost of an item, set beside the decode, resample and PNG write of the
# same files in one process (build/bench/item_pixel_work) and the system calls an item makes
# (strace -f -c). Start-up has its own benchmark (bench_startup.sh).
#
# Then a batch as a power user would script it: 40 photo-like 3000x2000 JPEGs fitted into 1920x1080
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
PIXEL_WORK="$QUOREL_ROOT/build/bench/item_pixel_work"
[ -x "$PIXEL_WORK" ] || die "build the pixel work helper first (cmake --build build --target item_pixel_work)"
ESTIMATE="$QUOREL_ROOT/build/bench/batch_estimate"
[ -x "$ESTIMATE" ] || die "build the estimate helper first (cmake --build build --target batch_estimate)"
[ -x "$TREE_MEMORY" ] || die "build the memory sampler first (cmake --build build --target tree_memory)"

# What the queue's footer would have said before the run (built-in rates, nothing learnt yet)
# against what the run took and wrote: the ratio of each, and whether both are within a factor 1.5.
#   estimate_check LABEL ACTUAL_SECONDS ACTUAL_BYTES CLI-OPTIONS-AND-FILES...
estimate_check() {
    local label="$1" seconds="$2" bytes="$3"
    shift 3
    local est_s est_bytes est_mp
    read -r est_s est_bytes est_mp < <("$ESTIMATE" "$@")
    awk -v l="$label" -v es="$est_s" -v as="$seconds" -v eb="$est_bytes" -v ab="$bytes" -v mp="$est_mp" 'BEGIN {
        rt = es / as; rb = eb / ab
        ok = (rt <= 1.5 && rt >= 1 / 1.5 && rb <= 1.5 && rb >= 1 / 1.5) ? "met" : "MISSED"
        printf "estimate %s: %.1f MP, time %.2f s / actual %.2f s = %.2f, size %.1f MB / actual %.1f MB = %.2f (goal within x1.5: %s)\n",
            l, mp, es, as, rt, eb / 1e6, ab / 1e6, rb, ok
    }'
}
machine_line

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# One picture under 200 names (hard links), so every item reads the same bytes.
small_folder="$BENCH_CACHE/batch-64x48"
mkdir -p "$small_folder"
photo_like 64 48 "$BENCH_CACHE/photo-64x48.png" 21
for i in $(seq 0 199); do
    name="$small_folder/img_$(printf '%03d' "$i").png"
    [ -e "$name" ] || ln "$BENCH_CACHE/photo-64x48.png" "$name"
done
mapfile -t small < <(find "$small_folder" -name 'img_*.png' | sort)
count="${#small[@]}"
[ "$count" -eq 200 ] || die "expected 200 small sources in $small_folder"
mkdir -p "$work/small-many" "$work/small-one" "$work/small-pixels"
many=("$CLI" --mode resize --percent 200 --format png --overwrite --output "$work/small-many" "${small[@]}")
one=("$CLI" --mode resize --percent 200 --format png --overwrite --output "$work/small-one" "${small[0]}")

echo "small: quorel-resizer-cli --mode resize --percent 200 --format png --overwrite over 200 64x48 PNGs, paired with the"
echo "       same over one of them; from the second pair on, each run replaces the files of the one before"
echo "pixel work: item_pixel_work, decode + Lanczos 3 x2 + our PNG write of the same 200 files in one process, an item"
echo "beyond: (200 items - one item) / 199 - pixel work, per round of the three; medians of $PAIRS rounds"
# Each round runs the three in turn, starting with another each time, so load that comes and goes
# weighs on all alike; the figures are medians over the rounds.
items="" pixels="" beyonds="" manyT="" oneT=""
for ((i = 0; i < PAIRS; i++)); do
    for ((k = 0; k < 3; k++)); do
        case $(((i + k) % 3)) in
        0) timed t_many "${many[@]}" ;;
        1) timed t_one "${one[@]}" ;;
        2) pixel="$("$PIXEL_WORK" 2 "$work/small-pixels" "${small[@]}")" ;;
        esac
    done
    item="$(awk -v a="${t_many% *}" -v b="${t_one% *}" -v n="$count" 'BEGIN { print (a - b) * 1000 / (n - 1) }')"
    items+="$item"$'\n'
    pixels+="$pixel"$'\n'
    beyonds+="$(awk -v a="$item" -v b="$pixel" 'BEGIN { print a - b }')"$'\n'
    manyT+="${t_many% *}"$'\n'
    oneT+="${t_one% *}"$'\n'
done
estimate_check "200 small PNGs x2" "$(printf '%s' "$manyT" | median)" "$(cat "$work"/small-many/*.png | wc -c)" "${many[@]:1}"
printf 'small batch: %.2f ms an item, pixel work %.2f ms, %.2f ms beyond it (goal <= 1.0: %s)  [200 items %.2f s, one item %.3f s]\n' \
    "$(printf '%s' "$items" | median)" "$(printf '%s' "$pixels" | median)" "$(printf '%s' "$beyonds" | median)" \
    "$(goal_met "$(printf '%s' "$beyonds" | median)" "<=" 1.0)" "$(printf '%s' "$manyT" | median)" \
    "$(printf '%s' "$oneT" | median)"

if command -v strace >/dev/null 2>&1; then
    # calls of SYSCALL in an `strace -c` summary (the calls column; errors may follow it).
    calls() { awk -v n="$2" '$NF == n { c += $4 } END { print c + 0 }' "$1"; }
    strace -f -c -o "$work/many.strace" "${many[@]}" >/dev/null 2>&1
    strace -f -c -o "$work/one.strace" "${one[@]}" >/dev/null 2>&1
    per_item() {
        awk -v a="$1" -v b="$2" -v n="$count" 'BEGIN { printf "%.1f", (a - b) / (n - 1) }'
    }
    threads_many=$(($(calls "$work/many.strace" clone) + $(calls "$work/many.strace" clone3)))
    threads_one=$(($(calls "$work/one.strace" clone) + $(calls "$work/one.strace" clone3)))
    printf 'small batch system calls an item (200 minus one, over 199): threads started %s, openat %s, lseek %s\n' \
        "$(per_item "$threads_many" "$threads_one")" \
        "$(per_item "$(calls "$work/many.strace" openat)" "$(calls "$work/one.strace" openat)")" \
        "$(per_item "$(calls "$work/many.strace" lseek)" "$(calls "$work/one.strace" lseek)")"
else
    echo "small batch system calls: strace is not installed (scripts/setup installs it)"
fi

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
echo "peak memory: the highest sum, over every process of a run (ours: the CLI and its workers; a loop: the shell and its"
echo "             vips), of each process's Pss, sampled every 10 ms; medians over the pairs"
paired "$PAIRS" -- "${ours[@]}" -- "$work/loop.sh" "$work/vips" "${sources[@]}"
printf 'batch ours/vips-loop = %.2f (goal <= 1.0)  [ours %.2f s, vips loop %.2f s]\n' "$PAIR_RATIO" "$PAIR_OURS" "$PAIR_THEIRS"
printf 'batch peak memory, all processes of the job summed (Pss): ours/vips-loop = %.2f  [ours %s MiB over %s processes, the largest alone %s MiB; vips loop %s MiB]\n' \
    "$PAIR_RSS" "$PAIR_OURS_MIB" "$PAIR_OURS_PROCESSES" "$PAIR_OURS_LARGEST_MIB" "$PAIR_THEIRS_MIB"
estimate_check "40 JPEGs fitted" "$PAIR_OURS" "$(cat "$work"/ours/*_q.jpg | wc -c)" "${ours[@]:1}"
paired "$PAIRS" -- "$work/start-ups.sh" "${#sources[@]}" -- "$work/loop.sh" "$work/vips" "${sources[@]}"
printf 'batch start-up share of the vips loop = %.0f %%  [start-ups %.2f s (%.0f ms a process), vips loop %.2f s]\n' \
    "$(awk -v r="$PAIR_RATIO" 'BEGIN { print r * 100 }')" "$PAIR_OURS" \
    "$(awk -v t="$PAIR_OURS" -v n="${#sources[@]}" 'BEGIN { print t * 1000 / n }')" "$PAIR_THEIRS"
paired "$PAIRS" -- "${ours[@]}" -- "$ONE_PROCESS" 0.54 "$work/vips-one" '[Q=90,optimize_coding]' "${sources[@]}"
printf 'batch ours/vips-one-process = %.2f (goal <= 1.0)  [ours %.2f s, vips one process %.2f s]\n' \
    "$PAIR_RATIO" "$PAIR_OURS" "$PAIR_THEIRS"
printf 'batch peak memory, all processes of the job summed (Pss): ours/vips-one-process = %.2f  [ours %s MiB over %s processes, the largest alone %s MiB; vips one process %s MiB]\n' \
    "$PAIR_RSS" "$PAIR_OURS_MIB" "$PAIR_OURS_PROCESSES" "$PAIR_OURS_LARGEST_MIB" "$PAIR_THEIRS_MIB"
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
