# shellcheck shell=bash
# Shared helpers for the scripts in scripts/. Sourced, never run directly.

QUOREL_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
export QUOREL_ROOT

# Progress goes to stderr so that stdout stays clean for benchmark and test output.
say() { printf '[quorel] %s\n' "$*" >&2; }
die() {
    printf '[quorel] error: %s\n' "$*" >&2
    exit 1
}

# Runs a command as root: directly when we are root, else through sudo.
# Without a terminal sudo must not wait for a password nobody can type.
as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    elif command -v sudo >/dev/null 2>&1; then
        if [ -t 0 ]; then sudo -- "$@"; else sudo -n -- "$@"; fi
    else
        die "not root and no sudo: cannot run '$*'"
    fi
}

# Runs a command with its output sent to a log; shows the log only when it fails.
quietly() {
    local log="$1"
    shift
    if ! "$@" >"$log" 2>&1; then
        say "failed: $*"
        tail -n 60 "$log" >&2
        return 1
    fi
}

# True when FILE hashes to the npm-style "sha512-<base64>" integrity string.
integrity_ok() {
    local file="$1" want="${2#sha512-}" got
    got="$(openssl dgst -sha512 -binary "$file" | base64 | tr -d '\n')"
    [ "$got" = "$want" ]
}

# Refuses any extracted entry that is not a plain file or folder, so that a link in an
# archive can never point an install step outside of where we put it.
only_plain_entries() {
    local dir="$1" odd
    odd="$(find "$dir" ! -type f ! -type d -print -quit)"
    [ -z "$odd" ] || die "unexpected non-regular entry in archive: ${odd#"$dir"/}"
}

# Replaces DEST with SRC (mode MODE) unless it already has that content and mode, and
# sets INSTALLED=1 when it wrote anything.
# Writing a neighbour and renaming keeps a running program's copy intact.
INSTALLED=0
install_file() {
    local src="$1" dest="$2" mode="$3"
    if [ -f "$dest" ] && cmp -s "$src" "$dest" && [ "$(stat -c %a "$dest")" = "$mode" ]; then
        return 0
    fi
    mkdir -p "$(dirname "$dest")"
    install -m "$mode" "$src" "$dest.part"
    mv -f "$dest.part" "$dest"
    INSTALLED=1
}
