#!/usr/bin/env bash
# Runs the CLI as a Slurm array job on a private single-node cluster started in a temporary
# folder (munged, slurmctld, slurmd), and stops all three by PID whatever happens.
#
#   slurm-array-test.sh CLI MERGE        (exit 77: skipped, no Slurm or not root)
set -euo pipefail
cli="$1" merge="$2"

[ "$(id -u)" -eq 0 ] || { echo "skipped: a private slurmd needs root"; exit 77; }
for tool in munged mungekey slurmctld slurmd sbatch sinfo squeue python3; do
    command -v "$tool" >/dev/null 2>&1 || { echo "skipped: $tool not installed (scripts/setup)"; exit 77; }
done

tmp="$(mktemp -d "${TMPDIR:-/tmp}/quorel-slurm.XXXXXX")"
chmod 755 "$tmp"
stop_daemons() {
    local name pid
    for name in slurmd slurmctld munged; do
        [ -s "$tmp/$name.pid" ] || continue
        pid="$(cat "$tmp/$name.pid")"
        kill "$pid" 2>/dev/null || continue
        # Wait for it to go, so the next run finds its ports free.
        for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$pid" 2>/dev/null || true
    done
}
on_exit() {
    local status=$?
    stop_daemons
    if [ "$status" -ne 0 ] && [ "$status" -ne 77 ]; then
        for log in "$tmp"/*.log; do [ -f "$log" ] && { echo "== $log"; tail -n 20 "$log"; }; done
    fi
    rm -rf "$tmp"
    exit "$status"
}
trap on_exit EXIT
trap 'exit 143' TERM INT

fail() { echo "FAIL: $*" >&2; exit 1; }

# Two free TCP ports for this run, so runs side by side do not meet.
read -r ctld_port slurmd_port < <(python3 -c '
import socket
socks = [socket.socket() for _ in range(2)]
for s in socks: s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in socks))')

# --- munge with a key made for this run -----------------------------------------------------
mungekey -c -k "$tmp/munge.key" -b 1024
chmod 600 "$tmp/munge.key"
munged --force --key-file="$tmp/munge.key" --socket="$tmp/munge.socket" \
    --pid-file="$tmp/munged.pid" --log-file="$tmp/munged.log" --seed-file="$tmp/munge.seed"

# --- slurm ----------------------------------------------------------------------------------
mkdir -p "$tmp/state" "$tmp/spool"
cat >"$tmp/slurm.conf" <<CONF
ClusterName=quorel-test
SlurmctldHost=localhost
SlurmUser=root
SlurmdUser=root
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
AuthType=auth/munge
AuthInfo=socket=$tmp/munge.socket
CredType=cred/munge
MpiDefault=none
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
JobAcctGatherType=jobacct_gather/none
ReturnToService=2
SlurmctldPidFile=$tmp/slurmctld.pid
SlurmdPidFile=$tmp/slurmd.pid
StateSaveLocation=$tmp/state
SlurmdSpoolDir=$tmp/spool
SlurmctldLogFile=$tmp/slurmctld.log
SlurmdLogFile=$tmp/slurmd.log
NodeName=localhost CPUs=$(nproc) State=UNKNOWN
PartitionName=test Nodes=localhost Default=YES MaxTime=INFINITE State=UP
CONF
export SLURM_CONF="$tmp/slurm.conf"
slurmctld -c
slurmd -c -N localhost

deadline=$((SECONDS + 60))
until sinfo -h -o %t 2>/dev/null | grep -qx idle; do
    [ "$SECONDS" -lt "$deadline" ] || fail "the node did not become idle within 60 s"
    sleep 0.2
done
echo "private Slurm up: $(sinfo -h -o '%P %t %c')"

# --- 300 small images in nested folders, 5 corrupt ones --------------------------------------
python3 - "$tmp/in" <<'PY'
import os, struct, sys, zlib
root = sys.argv[1]
def png(path, w, h, seed):
    rows = b"".join(b"\0" + bytes(((x * 7 + y * 13 + seed) % 256, (seed * 31 + x) % 256, (y * 5 + seed) % 256)[c]
                                  for x in range(w) for c in range(3)) for y in range(h))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
names = []
for i in range(300):
    name = f"set{i % 4}/part{i % 7}/img{i:03d}.png"
    png(os.path.join(root, name), 24 + i % 9, 16 + i % 5, i)
    names.append(name)
for i in range(5):
    name = f"set{i}/broken{i}.png"
    os.makedirs(os.path.join(root, os.path.dirname(name)), exist_ok=True)
    with open(os.path.join(root, name), "wb") as f:
        f.write(b"not an image " * (i + 1))
    names.append(name)
with open(os.path.join(root, "list.txt"), "w") as f:
    f.write("\n".join(names) + "\n")
PY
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
[ "$(head -n1 <<<"$summary")" = "done 300 failed 5 skipped 0" ] || fail "merged manifests after resume: $summary"
echo "ok: killed after $after_kill outputs, the resubmitted array completed the set without duplicates"

# --- 3. --retry-failed takes exactly the corrupt ones ----------------------------------------
"$merge" --merged "$tmp/merged.jsonl" "$tmp"/m1/m-*.jsonl >/dev/null || true
retried="$("$cli" --mode resize --output "$tmp/retry" --keep-tree --retry-failed "$tmp/merged.jsonl" 2>/dev/null \
           | sed 's/: .*//' | sort || true)"
[ "$retried" = "$broken_expected" ] || fail "--retry-failed took: $retried"
echo "ok: --retry-failed took exactly the 5 corrupt images"
