#!/usr/bin/env bash
# The whole job as a user meets it, one process from file in to file out: our CLI's precision
# resize (Lanczos 3) against `vips resize --kernel lanczos3`, with ImageMagick's convert
# (-filter Lanczos) as a reference column. Pairs run interleaved; each ratio is the median of the
# per-pair ratios, ours against each of the others in its own pairs. PNG sizes are given against
# pngsave's defaults and against pngsave filter=all, which tries every row filter as ours does.
# An animated GIF case (100 frames of 480x270 to half size, every frame kept) runs against
# vipsthumbnail with all pages and against ImageMagick's convert -coalesce -resize.
# QUOREL_BENCH_PAIRS sets the number of pairs (default 5).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/common.sh"
source "$QUOREL_ROOT/bench/PairedRuns.sh"

PAIRS="${QUOREL_BENCH_PAIRS:-5}"
[ -x "$CLI" ] || die "build the CLI first (cmake --build build --target quorel-resizer-cli)"
machine_line

big="$BENCH_CACHE/photo-6000x4000.jpg"
small="$BENCH_CACHE/photo-1500x1000.jpg"
webp="$BENCH_CACHE/photo-6000x4000.webp"
alpha="$BENCH_CACHE/cutout-1500x1000.png"
deep="$BENCH_CACHE/photo-6000x4000-16bit.png"
photo_like 6000 4000 "$big" 1
photo_like 1500 1000 "$small" 2
[ -s "$webp" ] || vips copy "$big" "$webp[Q=90]"
if [ ! -s "$alpha" ]; then
    # The photo with a soft-edged round cut-out: transparency, partial alpha and opaque areas.
    vips black "$BENCH_CACHE/mask.v" 1500 1000
    vips draw_circle "$BENCH_CACHE/mask.v" 255 750 500 420 --fill
    vips gaussblur "$BENCH_CACHE/mask.v" "$BENCH_CACHE/soft.v" 12
    vips cast "$BENCH_CACHE/soft.v" "$BENCH_CACHE/a.v" uchar
    vips bandjoin "$small $BENCH_CACHE/a.v" "$alpha"
    rm -f "$BENCH_CACHE"/mask.v "$BENCH_CACHE"/soft.v "$BENCH_CACHE"/a.v
fi
if [ ! -s "$deep" ]; then
    # The photo at 16 bits, with grain finer than an 8-bit step so the low bits carry detail too.
    vips linear "$big" "$BENCH_CACHE/wide.v" 257 0
    vips gaussnoise "$BENCH_CACHE/grain.v" 6000 4000 --sigma 40 --mean 0 --seed 7
    vips add "$BENCH_CACHE/wide.v" "$BENCH_CACHE/grain.v" "$BENCH_CACHE/sum.v"
    vips cast "$BENCH_CACHE/sum.v" "$BENCH_CACHE/u16.v" ushort
    vips copy "$BENCH_CACHE/u16.v" "$deep" --interpretation rgb16
    rm -f "$BENCH_CACHE"/wide.v "$BENCH_CACHE"/grain.v "$BENCH_CACHE"/sum.v "$BENCH_CACHE"/u16.v
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
have_magick=0
[ -x "$MAGICK" ] && have_magick=1
echo "ours: quorel-resizer-cli --mode resize (Lanczos 3; PNG row filters and deflate mode chosen per image, JPEG Q 90)"
echo "vips: vips resize --kernel lanczos3, --gap 0 when shrinking; enlarging it interpolates bicubically whatever the kernel;"
echo "      PNG with pngsave defaults (level 6, no row filter), JPEG Q 90 with optimised Huffman tables; timed as such"
echo "vips filter=all: the same vips output saved once more with pngsave filter=all (level 6, every row filter"
echo "      tried per row); for its size only"
[ "$have_magick" = 1 ] && echo "magick: ImageMagick convert -filter Lanczos -resize, PNG defaults, JPEG -quality 90, paired with ours"
echo "peak memory: the highest sum over every process of a run (ours: the CLI and its workers) of each one's Pss,"
echo "             sampled every 10 ms"
echo "16-bit: a 16-bit RGB PNG to a 16-bit PNG, both sides keeping 16 bits (vips resize works on ushort as it is)"
echo "goals: time ours/vips <= 1.0 (16-bit: <= 0.7), peak memory ours/vips <= 1.0, JPEG size 0.95...1.05,"
echo "       PNG size ours/vips <= 0.6 against pngsave defaults and <= 0.6 against filter=all"

# run_case LABEL SOURCE OUT_EXT OURS_SIZE_ARGS VIPS_SCALE VIPS_EXTRA MAGICK_GEOMETRY [TIME_GOAL]
run_case() {
    local label="$1" source="$2" ext="$3" size_args="$4" scale="$5" vips_extra="$6" geometry="$7" goal="${8:-1.0}"
    local name
    name="$(basename "${source%.*}")"
    local ours_out="$work/ours/${name}_q.$ext" vips_out="$work/vips.$ext" magick_out="$work/magick.$ext"
    local vips_all_out="$work/vips-filter-all.png"
    local vips_target="$vips_out" format_args=(--format png) magick_quality=()
    if [ "$ext" = jpg ]; then
        vips_target="$vips_out[Q=90,optimize_coding]"
        format_args=(--format jpg --compression 10)
        magick_quality=(-quality 90)
    fi
    mkdir -p "$work/ours"
    # shellcheck disable=SC2086
    # shellcheck disable=SC2086
    local ours=("$CLI" --mode resize $size_args --filter default "${format_args[@]}"
        --output "$work/ours" --suffix _q --overwrite "$source")
    # shellcheck disable=SC2086
    paired "$PAIRS" -- "${ours[@]}" -- vips resize "$source" "$vips_target" "$scale" --kernel lanczos3 $vips_extra
    local line size
    size="$(size_ratio "$ours_out" "$vips_out")"
    if [ "$ext" = png ]; then
        vips pngsave "$vips_out" "$vips_all_out" --filter all
        local size_all
        size_all="$(size_ratio "$ours_out" "$vips_all_out")"
        size="$(printf '%s (goal <= 0.6: %s), vs filter=all %s (goal <= 0.6: %s)' \
            "$size" "$(goal_met "$size" '<=' 0.6)" "$size_all" "$(goal_met "$size_all" '<=' 0.6)")"
    else
        size="$(printf '%s (goal 0.95...1.05: %s)' "$size" "$(goal_within "$size" 0.95 1.05)")"
    fi
    line="$(printf 'resize %-34s ours/vips = %.2f (goal <= %s: %s)  size ours/vips = %s  peak memory (summed Pss) ours/vips = %.2f  [ours %.3f s, vips %.3f s]' \
        "$label" "$PAIR_RATIO" "$goal" "$(goal_met "$PAIR_RATIO" '<=' "$goal")" "$size" "$PAIR_RSS" "$PAIR_OURS" \
        "$PAIR_THEIRS")"
    if [ "$have_magick" = 1 ]; then
        paired "$PAIRS" -- "${ours[@]}" -- "$MAGICK" "$source" -filter Lanczos -resize "$geometry" \
            "${magick_quality[@]}" "$magick_out"
        line+="$(printf '  ours/magick = %.2f (paired), size %s' "$PAIR_RATIO" "$(size_ratio "$ours_out" "$magick_out")")"
    fi
    echo "$line"
}

run_case "6000x4000 JPEG -> 1500x1000 PNG" "$big" png "--width 1500" 0.25 "--gap 0" "1500x1000!"
run_case "6000x4000 JPEG -> 1500x1000 JPEG" "$big" jpg "--width 1500" 0.25 "--gap 0" "1500x1000!"
run_case "6000x4000 WebP -> 1500x1000 PNG" "$webp" png "--width 1500" 0.25 "--gap 0" "1500x1000!"
run_case "1500x1000 JPEG -> 6000x4000 PNG (vips: bicubic)" "$small" png "--width 6000" 4 "" "6000x4000!"
run_case "1500x1000 RGBA PNG -> 6000x4000 PNG (vips: bicubic)" "$alpha" png "--width 6000" 4 "" "6000x4000!"
run_case "6000x4000 16-bit PNG -> 1500x1000 16-bit PNG" "$deep" png "--width 1500" 0.25 "--gap 0" "1500x1000!" 0.7
# An animation: 100 frames of 480x270, each a window moved one pixel further across a photo-like
# scene, 40 ms apiece, looping for ever; made once with ImageMagick (a palette per frame).
anim="$BENCH_CACHE/anim-100x480x270.gif"
if [ ! -s "$anim" ] && [ "$have_magick" = 1 ]; then
    scene="$BENCH_CACHE/anim-scene.png"
    photo_like 580 370 "$scene" 3
    crops=()
    for i in $(seq 0 99); do crops+=("(" "$scene" -crop "480x270+$i+$i" +repage ")"); done
    "$MAGICK" -delay 4 -loop 0 "${crops[@]}" "$BENCH_CACHE/anim.tmp.gif"
    mv "$BENCH_CACHE/anim.tmp.gif" "$anim"
fi

# Every frame to half size, written as an animated GIF with the source's delays and loop count.
run_frames_case() {
    local ours=("$CLI" --mode resize --width 240 --filter default --format auto --output "$work/ours"
        --suffix _q --overwrite "$anim")
    mkdir -p "$work/ours"
    echo "animation: $anim, 100 frames of 480x270 -> 240x135, every frame kept, GIF out"
    echo "  ours: quorel-resizer-cli --mode resize --width 240 --format auto: libvips decodes the frames one at a"
    echo "        time, our resampler (Lanczos 3) resizes each, libvips' gifsave quantises and writes them (effort 4)"
    echo "  vipsthumbnail 'in.gif[n=-1]' --size 240x135: libvips' shrink-on-load and Lanczos 3 reduce of the"
    echo "        stacked frames, gifsave at its default effort 7"
    echo "  magick: convert in.gif -coalesce -resize 240x135 out.gif (ImageMagick's default filter, its own quantiser)"
    paired "$PAIRS" -- "${ours[@]}" -- vipsthumbnail "$anim[n=-1]" --size 240x135 -o "$work/vt.gif"
    local vips_ratio="$PAIR_RATIO" ours_s="$PAIR_OURS" vips_s="$PAIR_THEIRS" ours_mib="$PAIR_OURS_MIB"
    local largest_mib="$PAIR_OURS_LARGEST_MIB" vips_mib="$PAIR_THEIRS_MIB"
    paired "$PAIRS" -- "${ours[@]}" -- "$MAGICK" "$anim" -coalesce -resize 240x135 "$work/magick.gif"
    local magick_ratio="$PAIR_RATIO" magick_s="$PAIR_THEIRS" magick_mib="$PAIR_THEIRS_MIB"
    # The faster of the two is the one ours compares worst with.
    local worst
    worst="$(awk -v a="$vips_ratio" -v b="$magick_ratio" 'BEGIN { printf "%.2f", (a > b ? a : b) }')"
    printf 'resize %-34s ours/faster = %s (goal <= 1.0: %s)  ours/vipsthumbnail = %.2f, ours/magick = %.2f  [ours %.3f s, vipsthumbnail %.3f s, magick %.3f s]\n' \
        "100-frame 480x270 GIF -> 240x135 GIF" "$worst" "$(goal_met "$worst" '<=' 1.0)" "$vips_ratio" "$magick_ratio" \
        "$ours_s" "$vips_s" "$magick_s"
    printf '       peak memory (summed Pss): ours %s MiB (largest process %s MiB), vipsthumbnail %s MiB, magick %s MiB\n' \
        "$ours_mib" "$largest_mib" "$vips_mib" "$magick_mib"
    printf '       frames written: ours %s, vipsthumbnail %s, magick %s\n' \
        "$(vipsheader -f n-pages "$work/ours/$(basename "${anim%.*}")_q.gif")" "$(vipsheader -f n-pages "$work/vt.gif")" \
        "$(vipsheader -f n-pages "$work/magick.gif")"
}
if [ "$have_magick" = 1 ]; then
    run_frames_case
else
    echo "animation case left out: it needs ImageMagick ($MAGICK) to make its source and to compare"
fi
echo "precision: the resampler's maximum error against the double-precision reference is printed by 'scripts/bench resample'"
