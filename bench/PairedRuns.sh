# shellcheck shell=bash
# Helpers the shell benchmarks share: generated photo-like inputs, whole-process timing with the
# peak memory of every process of a job together, and paired interleaved runs summarised by the
# median of per-pair ratios. Sourced.

BENCH_CACHE="${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/quorel-resizer/bench/whole-job"
# QUOREL_BENCH_CLI measures another copy of the command line: one whose lib/quorel-resizer/ has no
# worker program, for instance, decodes in its own process, and so shows what the workers cost.
CLI="${QUOREL_BENCH_CLI:-$QUOREL_ROOT/build/src/cli/quorel-resizer-cli}"
# Only the packaged ImageMagick, whatever else may be called convert on the PATH.
MAGICK=/usr/bin/convert

machine_line() {
    local model
    model="$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
    printf 'machine: %s, %s cores, load average %s\n' "${model:-unknown CPU}" "$(nproc)" \
        "$(cut -d' ' -f1-3 /proc/loadavg)"
}

# photo_like W H OUT SEED: a soft scene with grain, brightness shared by the bands and slower
# colour fields per band, as in a photograph. Written once, then taken from the cache.
photo_like() {
    local w="$1" h="$2" out="$3" seed="$4"
    [ -s "$out" ] && return 0
    local t
    t="$(mktemp -d)"
    vips gaussnoise "$t/l.v" $((w / 400 + 4)) $((h / 400 + 4)) --sigma 50 --mean 120 --seed $((seed * 10))
    vips resize "$t/l.v" "$t/L.v" 400 --kernel cubic
    vips gaussnoise "$t/m.v" $((w / 30 + 4)) $((h / 30 + 4)) --sigma 18 --mean 0 --seed $((seed * 10 + 1))
    vips resize "$t/m.v" "$t/M.v" 30 --kernel cubic
    vips gaussnoise "$t/g.v" "$w" "$h" --sigma 2.5 --mean 0 --seed $((seed * 10 + 2))
    vips extract_area "$t/L.v" "$t/Lc.v" 0 0 "$w" "$h"
    vips extract_area "$t/M.v" "$t/Mc.v" 0 0 "$w" "$h"
    vips sum "$t/Lc.v $t/Mc.v $t/g.v" "$t/Y.v"
    local b
    for b in 0 1 2; do
        vips gaussnoise "$t/c$b.v" $((w / 600 + 4)) $((h / 600 + 4)) --sigma 28 --mean 0 --seed $((seed * 10 + 3 + b))
        vips resize "$t/c$b.v" "$t/C$b.v" 600 --kernel cubic
        vips extract_area "$t/C$b.v" "$t/Cc$b.v" 0 0 "$w" "$h"
        vips add "$t/Y.v" "$t/Cc$b.v" "$t/b$b.v"
    done
    vips bandjoin "$t/b0.v $t/b1.v $t/b2.v" "$t/rgb.v"
    vips cast "$t/rgb.v" "$t/u.v" uchar
    vips copy "$t/u.v" "$t/srgb.v" --interpretation srgb
    mkdir -p "$(dirname "$out")"
    vips copy "$t/srgb.v" "$t/out.${out##*.}[Q=90]"
    mv "$t/out.${out##*.}" "$out"
    rm -rf "$t"
}

# What a job's memory is: the peak over time of the sum over every process of the job (the command
# and all its descendants, workers included) of each one's proportional share of resident memory
# (Pss), sampled every 10 ms by build/bench/tree_memory. Not the largest single process, which is
# all GNU time's %M or getrusage report.
TREE_MEMORY="$QUOREL_ROOT/build/bench/tree_memory"

# timed OUTVAR CMD...: runs CMD with its output discarded; sets OUTVAR to "seconds peakKiB", the
# peak being the job's summed Pss. Also sets TIMED_RSS_SUM (peak of the summed VmRSS, which counts
# shared libraries once per process), TIMED_LARGEST (the largest Pss of a single process, what a
# maximum-RSS figure would have looked at) and TIMED_PROCESSES (how many processes the job had).
timed() {
    local __var="$1"
    shift
    local log start end pss
    [ -x "$TREE_MEMORY" ] || die "build the memory sampler first (cmake --build build --target tree_memory)"
    log="$(mktemp)"
    start="$EPOCHREALTIME"
    if ! "$TREE_MEMORY" "$log" "$@" >/dev/null 2>&1; then
        rm -f "$log"
        die "failed: $*"
    fi
    end="$EPOCHREALTIME"
    read -r pss TIMED_RSS_SUM TIMED_LARGEST _ TIMED_PROCESSES _ <"$log"
    rm -f "$log"
    printf -v "$__var" '%s %s' "$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }')" "$pss"
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# paired PAIRS -- OURS... -- THEIRS...: runs both sides PAIRS times, alternating which goes first.
# Sets PAIR_RATIO (median of ours/theirs times), PAIR_RSS (median of the ratios of the jobs' peak
# summed Pss, see timed), PAIR_OURS and PAIR_THEIRS (median seconds of each side), PAIR_OURS_MIB and
# PAIR_THEIRS_MIB (median peak summed Pss of each side, MiB), PAIR_OURS_LARGEST_MIB (median Pss of
# the largest single process of ours, MiB) and PAIR_OURS_PROCESSES (processes of ours' last run).
paired() {
    local pairs="$1"
    shift 2
    local ours=() theirs=()
    while [ "$1" != "--" ]; do ours+=("$1"); shift; done
    shift
    theirs=("$@")
    local i a b ratios="" rss="" oursT="" theirsT="" oursM="" theirsM="" oursL="" largest
    for ((i = 0; i < pairs; i++)); do
        if ((i % 2 == 0)); then
            timed a "${ours[@]}"
            largest="$TIMED_LARGEST" PAIR_OURS_PROCESSES="$TIMED_PROCESSES"
            timed b "${theirs[@]}"
        else
            timed b "${theirs[@]}"
            timed a "${ours[@]}"
            largest="$TIMED_LARGEST" PAIR_OURS_PROCESSES="$TIMED_PROCESSES"
        fi
        read -r at am <<<"$a"
        read -r bt bm <<<"$b"
        ratios+="$(awk -v x="$at" -v y="$bt" 'BEGIN { print x / y }')"$'\n'
        rss+="$(awk -v x="$am" -v y="$bm" 'BEGIN { print x / y }')"$'\n'
        oursT+="$at"$'\n'
        theirsT+="$bt"$'\n'
        oursM+="$am"$'\n'
        theirsM+="$bm"$'\n'
        oursL+="$largest"$'\n'
    done
    PAIR_RATIO="$(printf '%s' "$ratios" | median)"
    PAIR_RSS="$(printf '%s' "$rss" | median)"
    PAIR_OURS="$(printf '%s' "$oursT" | median)"
    PAIR_THEIRS="$(printf '%s' "$theirsT" | median)"
    PAIR_OURS_MIB="$(printf '%s' "$oursM" | median | awk '{ printf "%.1f", $1 / 1024 }')"
    PAIR_THEIRS_MIB="$(printf '%s' "$theirsM" | median | awk '{ printf "%.1f", $1 / 1024 }')"
    PAIR_OURS_LARGEST_MIB="$(printf '%s' "$oursL" | median | awk '{ printf "%.1f", $1 / 1024 }')"
}

size_ratio() { awk -v a="$(stat -c %s "$1")" -v b="$(stat -c %s "$2")" 'BEGIN { printf "%.2f", a / b }'; }

# goal_met VALUE OP LIMIT (OP is <= or >=): prints "met" or "MISSED".
goal_met() {
    awk -v v="$1" -v op="$2" -v g="$3" 'BEGIN { ok = (op == "<=") ? v <= g : v >= g; print ok ? "met" : "MISSED" }'
}

# goal_within VALUE LOW HIGH: prints "met" or "MISSED".
goal_within() { awk -v v="$1" -v lo="$2" -v hi="$3" 'BEGIN { print (v >= lo && v <= hi) ? "met" : "MISSED" }'; }
