#!/usr/bin/env bash
# The Debian package, from the build to its removal: scripts/package --deb builds it (lintian finds
# no error), every dependency it declares is a package this Debian has installed, it installs into
# a fresh dpkg root with its files where Debian keeps them, the installed command line reports its
# version and upscaler, converts an image with its own worker and codec library and upscales one with
# its own upscaler and weights, and purging it
# leaves the root as it was. Needs root for dpkg (exit 77, skipped, without).
#
#   deb-install-test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir="$1"
build_dir="$2"

fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }
if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: dpkg installs into a root only as root"
    exit 77
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/quorel-deb-test.XXXXXX")"
trap 'rm -rf "$work"' EXIT

"$source_dir/scripts/package" --deb --build "$build_dir" --output "$work" >"$work/package.log" 2>&1 \
    || { cat "$work/package.log" >&2; fail "scripts/package --deb failed"; }
deb="$(find "$work" -maxdepth 1 -name 'quorel-resizer_*.deb' -print -quit)"
[ -n "$deb" ] || fail "no package in $work"
version="$(dpkg-deb -f "$deb" Version)"
grep -q "^CMAKE_PROJECT_VERSION:STATIC=$version\$" "$build_dir/CMakeCache.txt" \
    || fail "the package's version $version is not the project's"

# Each declared dependency, or one of its alternatives, is installed here at a version it allows:
# a misspelt or too new one would keep the package from installing anywhere.
dpkg-deb -f "$deb" Depends | tr ',' '\n' | while read -r group; do
    [ -n "$group" ] || continue
    met=0
    IFS='|' read -ra alternatives <<<"$group"
    for alternative in "${alternatives[@]}"; do
        read -r name relation wanted <<<"$(sed -E 's/[()]/ /g' <<<"$alternative")"
        installed="$(dpkg-query -W -f='${db:Status-Abbrev} ${Version}' "$name" 2>/dev/null || true)"
        [[ "$installed" == ii* ]] || continue
        if [ -z "${relation:-}" ] || dpkg --compare-versions "${installed##* }" "$relation" "$wanted"; then
            met=1
        fi
    done
    [ "$met" = 1 ] || fail "declared dependency not installed here: $group"
done

root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
find "$root" | sort >"$work/before.txt"
# The fresh root has no libraries; the dependencies were checked above against this machine.
dpkg --root="$root" --log=/dev/null --force-depends -i "$deb" >"$work/dpkg.log" 2>&1 \
    || { cat "$work/dpkg.log" >&2; fail "dpkg -i failed"; }

usr="$root/usr"
for path in bin/quorel-resizer bin/quorel-resizer-cli bin/quorel-resizer-cli-job \
    lib/quorel-resizer/quorel-resizer-worker lib/quorel-resizer/upscayl-bin \
    share/quorel-resizer/bin/upscayl-bin; do
    [ -x "$usr/$path" ] || fail "not installed as a program: /usr/$path"
done
for path in lib/quorel-resizer/libquorel-vips.so share/applications/com.orvik.QuorelResizer.desktop \
    share/metainfo/com.orvik.QuorelResizer.metainfo.xml \
    share/icons/hicolor/scalable/apps/com.orvik.QuorelResizer.svg share/quorel-resizer/package-manager \
    share/quorel-resizer/models/upscayl-standard-4x.param share/doc/quorel-resizer/copyright; do
    [ -f "$usr/$path" ] || fail "not installed: /usr/$path"
done
# A packaged copy is replaced by the package manager only: no self-installer, no bundle marker.
for path in share/quorel-resizer/bin/quorel-resizer-install share/quorel-resizer/bundle; do
    [ ! -e "$usr/$path" ] || fail "a packaged copy must not have /usr/$path"
done
# The installed programs load our codec library from the package, not from the build tree.
for program in bin/quorel-resizer bin/quorel-resizer-cli-job lib/quorel-resizer/quorel-resizer-worker; do
    resolved="$(ldd "$usr/$program" | awk '$1 == "libquorel-vips.so" { print $3 }')"
    [ -z "$resolved" ] || [ "$(realpath "$resolved")" = "$(realpath "$usr/lib/quorel-resizer/libquorel-vips.so")" ] \
        || fail "/usr/$program loads libquorel-vips.so from $resolved"
done

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
mkdir -p "$HOME"
"$usr/bin/quorel-resizer-cli" --version >"$work/version.txt" 2>&1 || { cat "$work/version.txt" >&2; fail "--version failed"; }
grep -qx "quorel-resizer-cli $version" "$work/version.txt" || { cat "$work/version.txt" >&2; fail "--version names another version"; }
grep -q "^upscayl-bin from .* ($usr/share/quorel-resizer/bin/upscayl-bin)\$" "$work/version.txt" \
    || { cat "$work/version.txt" >&2; fail "--version does not name the installed upscaler"; }

# A TIFF resized to TIFF: the installed worker reads and writes it with libvips, from the codec library.
vips gaussnoise "$work/source.tif" 64 48
mkdir "$work/out"
"$usr/bin/quorel-resizer-cli" --mode resize --width 128 --format auto --output "$work/out" "$work/source.tif" \
    >"$work/resize.log" 2>&1 || { cat "$work/resize.log" >&2; fail "the installed command line could not resize"; }
output="$work/out/source_enhanced.tif"
[ -f "$output" ] || { cat "$work/resize.log" >&2; fail "the resize wrote no TIFF"; }
[ "$(vipsheader -f width "$output")x$(vipsheader -f height "$output")" = 128x96 ] || fail "the TIFF is not 128x96"

# An AI upscale: the upscaler through its link under /usr/share, with the packaged weights.
vips gaussnoise "$work/small.png" 32 24
"$usr/bin/quorel-resizer-cli" --model upscayl-lite-4x --output "$work/out" "$work/small.png" \
    >"$work/upscale.log" 2>&1 || { cat "$work/upscale.log" >&2; fail "the installed command line could not upscale"; }
output="$work/out/small_enhanced.png"
[ -f "$output" ] || { cat "$work/upscale.log" >&2; fail "the upscale wrote no PNG"; }
[ "$(vipsheader -f width "$output")x$(vipsheader -f height "$output")" = 128x96 ] || fail "the upscale is not 128x96"

dpkg --root="$root" --log=/dev/null --purge quorel-resizer >"$work/dpkg.log" 2>&1 \
    || { cat "$work/dpkg.log" >&2; fail "dpkg --purge failed"; }
left="$(find "$root/var/lib/dpkg/info" -name 'quorel-resizer*')"
[ -z "$left" ] || fail "dpkg still keeps files of the package: $left"
find "$root" -path "$root/var/lib/dpkg" -prune -o -print | sort >"$work/after.txt"
grep -v "^$root/var/lib/dpkg/" "$work/before.txt" | grep -vx "$root/var/lib/dpkg" >"$work/before-outside.txt"
grep -vx "$root/var/lib/dpkg" "$work/after.txt" >"$work/after-outside.txt"
diff "$work/before-outside.txt" "$work/after-outside.txt" >&2 || fail "purging left files behind"
echo "installed, ran and purged $(basename "$deb")"
