#!/usr/bin/env bash
# Runs the CLI as a Slurm array job on a private single-node cluster started in a temporary
# folder (munged, slurmctld, slurmd), and stops all three by PID whatever happens.
#
#   slurm-array-test.sh CLI MERGE        (exit 77: skipped, no Slurm or not root)
set -euo pipefail
cli="$1" merge="$2"

source "$(dirname "${BASH_SOURCE[0]}")/private-slurm.sh"

# --- 300 small images in nested folders, 5 corrupt ones --------------------------------------
"$(dirname "${BASH_SOURCE[0]}")/make-images.py" "$tmp/in" 300 5
list="$tmp/in/list.txt"
broken_expected="$(grep broken "$list" | sed "s|^|$tmp/in/|" | sort)"

# The task script holds no path from the list: the CLI reads the list itself.
# KILL_AFTER=N: a task of the first attempt is killed (SIGKILL) after N results.
cat >"$tmp/task.sh" <<'TASK'
#!/usr/bin/env bash
set -u
args=(--mode resize --percent 200 --files-from "$LIST" --output "$OUT" --keep-tree --skip-existing
      --shard auto --manifest "$MANIFESTS/m-%a.jsonl")
if [ -n "${KILL_TASK:-}" ] && [ "$SLURM_ARRAY_TASK_ID" = "$KILL_TASK" ]; then
    fifo="$(mktemp -u "$MANIFESTS/.results.XXXXXX")"
    mkfifo "$fifo"
    "$CLI" "${args[@]}" >"$fifo" 2>/dev/null &
    cli_pid=$!
    head -n "$KILL_AFTER" <"$fifo" >/dev/null
    kill -KILL "$cli_pid"
    wait "$cli_pid"
    exit $?
fi
exec "$CLI" "${args[@]}" 2>/dev/null
TASK
chmod +x "$tmp/task.sh"

run_array() { # OUT MANIFESTS [KILL_TASK]
    mkdir -p "$2"
    CLI="$cli" LIST="$list" OUT="$1" MANIFESTS="$2" KILL_TASK="${3:-}" KILL_AFTER=20 \
        sbatch --quiet --wait --array=0-3 --export=ALL --output="$2/slurm-%a.out" "$tmp/task.sh" || true
}
count_outputs() { find "$1" -type f -name '*.png' ! -name '.*' | wc -l; }

# --- 1. four tasks, compared with one process -----------------------------------------------
run_array "$tmp/out" "$tmp/m1"
[ "$(count_outputs "$tmp/out")" -eq 300 ] || fail "array wrote $(count_outputs "$tmp/out") outputs, not 300"
"$cli" --mode resize --percent 200 --files-from "$list" --output "$tmp/single" --keep-tree >/dev/null 2>&1 || true
diff -r "$tmp/out" "$tmp/single" >/dev/null || fail "array outputs differ from one process's"
summary="$("$merge" "$tmp"/m1/m-*.jsonl || true)"
[ "$(head -n1 <<<"$summary")" = "done 300 failed 5 skipped 0" ] || fail "merged manifests: $summary"
[ "$(tail -n +2 <<<"$summary" | sort)" = "$broken_expected" ] || fail "failed sources: $summary"
for shard in 0 1 2 3; do
    grep -q "\"shard\":\"$shard/4\"" "$tmp/m1/m-$shard.jsonl" || fail "manifest of task $shard names no shard"
done
echo "ok: 4 tasks wrote the 300 outputs one process writes; 5 corrupt images failed"

# --- 2. a task killed half-way, then the array resubmitted -----------------------------------
run_array "$tmp/out2" "$tmp/m2" 1
after_kill="$(count_outputs "$tmp/out2")"
[ "$after_kill" -lt 300 ] || fail "the killed task finished anyway"
run_array "$tmp/out2" "$tmp/m2"
[ "$(count_outputs "$tmp/out2")" -eq 300 ] || fail "after the rerun $(count_outputs "$tmp/out2") outputs, not 300"
[ -z "$(find "$tmp/out2" -name '*_enhanced_*')" ] || fail "an image was written twice"
diff -r "$tmp/out2" "$tmp/single" >/dev/null || fail "resumed outputs differ from one process's (a partial file?)"
summary="$("$merge" "$tmp"/m2/m-*.jsonl || true)"
# An output published in the instant between its link and its manifest line, when the kill came,
# is found whole by the rerun and recorded as skipped: at most the items the killed task had in flight.
read -r _ done _ failed _ skipped <<<"$(head -n1 <<<"$summary")"
[ "$failed" -eq 5 ] && [ $((done + skipped)) -eq 300 ] && [ "$skipped" -le 4 ] \
    || fail "merged manifests after resume: $summary"
echo "ok: killed after $after_kill outputs, the resubmitted array completed the set without duplicates"

# --- 3. --retry-failed takes exactly the corrupt ones ----------------------------------------
"$merge" --merged "$tmp/merged.jsonl" "$tmp"/m1/m-*.jsonl >/dev/null || true
retried="$("$cli" --mode resize --output "$tmp/retry" --keep-tree --retry-failed "$tmp/merged.jsonl" 2>/dev/null \
           | sed 's/: .*//' | sort || true)"
[ "$retried" = "$broken_expected" ] || fail "--retry-failed took: $retried"
echo "ok: --retry-failed took exactly the 5 corrupt images"
