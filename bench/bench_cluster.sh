#!/usr/bin/env bash
# The same 300-image list (small PNGs in nested folders, precision resize to 200 %) run three
# ways on this node: one process; two shard tasks as a Slurm array on a private single-node
# Slurm (when root and Slurm are here); two shard tasks through GNU parallel. Prints images/s for
# each and the fixed cost of starting one task (a CLI run over a single tiny image). Then the
# per-core rates that a capacity plan multiplies out: resize, AI upscale and AI + fit.
set -euo pipefail
QUOREL_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$QUOREL_ROOT/bench/PairedRuns.sh"
machine_line

work="$(mktemp -d "${TMPDIR:-/tmp}/quorel-bench-cluster.XXXXXX")"
trap 'rm -rf "$work"' EXIT
"$QUOREL_ROOT/tests/cluster/make-images.py" "$work/in" 300 0
list="$work/in/list.txt"
common=(--mode resize --percent 200 --files-from "$list" --keep-tree)

now() { date +%s.%N; }
rate() { python3 -c "import sys; n, a, b = map(float, sys.argv[1:]); print(f'{n / (b - a):.3g} images/s ({b - a:.2f} s)')" "$@"; }

t0="$(now)"
"$CLI" "${common[@]}" --output "$work/one" >/dev/null 2>&1
t1="$(now)"
echo "one process:                    $(rate 300 "$t0" "$t1")"

t0="$(now)"
parallel -j2 "$CLI" "${common[@]}" --output "$work/parallel" --shard '{}/2' ::: 0 1 >/dev/null 2>&1
t1="$(now)"
echo "GNU parallel, 2 shard tasks:    $(rate 300 "$t0" "$t1")"

# Fixed cost of a task: process start, libraries, queue and one tiny image, median of 9.
one_image="$work/in/set0/part0/img000.png"
starts=()
for _ in $(seq 9); do
    t0="$(now)"
    "$CLI" --mode resize --percent 200 --output "$work/start" --overwrite "$one_image" >/dev/null 2>&1
    t1="$(now)"
    starts+=("$(python3 -c "import sys; print(float(sys.argv[2]) - float(sys.argv[1]))" "$t0" "$t1")")
done
printf 'task start (one tiny image):    %s ms median of 9\n' \
    "$(printf '%s\n' "${starts[@]}" | sort -g | sed -n 5p | python3 -c 'print(round(float(input()) * 1000))')"

# Per-core rates for a capacity plan: one process pinned to one core.
photo="$work/photo.jpg"
photo_like 1280 960 "$photo" 7
t0="$(now)"
for i in 1 2 3 4 5; do taskset -c 0 "$CLI" --mode resize --fit 1920x1080 --format jpg --output "$work/p$i" "$photo" >/dev/null 2>&1; done
t1="$(now)"
echo "per core, resize 1280x960 -> fit 1920x1080 JPEG: $(rate 5 "$t0" "$t1")"
if [ -x "$QUOREL_ROOT/Resources/bin/upscayl-bin" ]; then
    small="$work/small.png"
    vips resize "$photo" "$small" 0.25
    for mode in ai hybrid; do
        t0="$(now)"
        taskset -c 0 "$CLI" --mode "$mode" --model upscayl-lite-4x --fit 1920x1080 --output "$work/$mode" "$small" \
            >/dev/null 2>&1 || echo "($mode run failed)"
        t1="$(now)"
        echo "per core, $mode 320x240 (upscayl-lite-4x, CPU Vulkan): $(rate 1 "$t0" "$t1")"
    done
fi

if [ "$(id -u)" -eq 0 ] && command -v slurmctld >/dev/null 2>&1; then
    (
        source "$QUOREL_ROOT/tests/cluster/private-slurm.sh"
        cat >"$tmp/task.sh" <<TASK
#!/usr/bin/env bash
exec "$CLI" ${common[*]@Q} --output "$work/array" --shard auto >/dev/null 2>&1
TASK
        chmod +x "$tmp/task.sh"
        t0="$(now)"
        sbatch --quiet --wait --array=0-1 --output=/dev/null "$tmp/task.sh"
        t1="$(now)"
        echo "Slurm array, 2 tasks:           $(rate 300 "$t0" "$t1") (submit to last task's end)"
    )
else
    echo "Slurm array: skipped (needs root and slurm-wlm)"
fi
