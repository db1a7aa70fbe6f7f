#!/usr/bin/env bash
# Resizes every image a list names as a Slurm array job: one shard per task, one manifest per
# task. A requeued or resubmitted task skips what is already published, so rerunning the same
# command resumes the batch.
#
#   LIST=/data/photos/list.txt OUT=/data/resized sbatch --array=0-15 deploy/slurm/resize-array.sbatch
#   scripts/cluster-merge "$OUT"/.manifests/m-*.jsonl
#
# Paths in the list are relative to the list's folder (or absolute); make one with
#   (cd /data/photos && find . -type f -name '*.jpg' -print0) > list0   and add --null below.
#SBATCH --job-name=quorel-resize
#SBATCH --cpus-per-task=2
#SBATCH --requeue
#SBATCH --output=quorel-resize-%A_%a.out
set -euo pipefail

: "${LIST:?set LIST to the list file}"
: "${OUT:?set OUT to the output folder}"
CLI="${QUOREL_CLI:-quorel-resizer-cli}"
mkdir -p "$OUT/.manifests"

# Result lines go to the task's output file; progress lines are dropped.
exec "$CLI" --mode resize --fit 1920x1080 \
    --files-from "$LIST" --output "$OUT" --keep-tree --skip-existing \
    --shard auto --manifest "$OUT/.manifests/m-%a.jsonl" \
    ${QUOREL_EXTRA_ARGS:-} 2>/dev/null
