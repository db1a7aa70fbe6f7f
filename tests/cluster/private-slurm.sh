# shellcheck shell=bash
# Starts a private single-node Slurm in a fresh temporary folder $tmp: munged with a key made for
# the run, slurmctld and slurmd on two free ports, and waits for the node to be idle. An EXIT trap
# stops all three by PID and removes the folder, whatever happens. Exports SLURM_CONF, so every
# client call (sbatch, sinfo, scancel) goes to this cluster. Sourced; exits 77 when it cannot run
# here (not root; Slurm or munge not installed, unless scripts/test installed them, which fails).

[ "$(id -u)" -eq 0 ] || { echo "skipped: a private slurmd needs root"; exit 77; }
# scripts/test installed Slurm and munge (QUOREL_REQUIRE_COMPONENTS), so there a missing one fails.
for tool in munged mungekey slurmctld slurmd sbatch sinfo python3; do
    command -v "$tool" >/dev/null 2>&1 && continue
    if [ "${QUOREL_REQUIRE_COMPONENTS:-}" = 1 ]; then
        echo "FAIL: $tool is missing, though scripts/test installed it (scripts/setup)" >&2
        exit 1
    fi
    echo "skipped: $tool not installed (scripts/setup)"
    exit 77
done

fail() { echo "FAIL: $*" >&2; exit 1; }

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
