#!/usr/bin/env bash
# Whole runs of the converter beside the I/O floor and two peers, on four
# 6000 x 4000 pictures: flat shapes, a photo-like plasma, a drawing (the
# plasma in eight levels of each colour: runs of one to some twenty
# pixels, in no order) and colour noise.
#
# For each picture and direction (BMP to KVD with /br, KVD to BMP with /rb)
# it prints the median wall time of RUNS runs (page cache warm, no earlier
# target, nothing left to write back when each starts) and the peak memory
# (GNU time) of:
#   - the converter;
#   - the I/O floor (io_floor): reading the source and writing as many
#     bytes as the target holds, and nothing else, in the fastest way this
#     machine has (one or two threads, or as many as the converter runs;
#     pieces of 256 KiB or 1 MiB; the target's room taken first or not;
#     buffers where no copy is a slow one),
#     which io_floor --choose finds first for each picture and way; a
#     conversion faster than it by more than 5 % shows a floor to mend,
#     and is named so;
#   - ImageMagick to and from a run-length format (RLE TGA), and Pillow the
#     same way (compression="tga_rle"), which write fewer bytes than KVD for
#     noise;
# and the ratios: the converter to the floor, each peer to the converter.
# The four run round after round (after one round not counted), in an
# order shuffled each round, and each ratio is the median of the ratios
# within a round: a machine whose speed drifts moves all four alike. Beside
# each ratio to the floor stand its quartiles over the rounds: half the
# rounds gave a figure between them.
# Memory is also given above that of the converter started with no
# arguments. Then a 20000 x 15000 picture goes both ways, checked exact,
# nine rounds of /br and three of /rb beside its floor, each run after a
# sync. The processor's model and the processors the run may use come
# first: run it under taskset to give it fewer.
# The cost of replacing an earlier target (an fsync first, so that the old
# file is safe) is measured apart.
#
#   bench/compare.sh [RUNS]    (default 5; needs the release build, GNU time,
#                               script, ImageMagick and Pillow)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
bin=build/release/bin
# The programs as the tree has them now.
[ -f build/release/CMakeCache.txt ] || cmake --preset release > /dev/null
cmake --build --preset release --target KVD make_bmp io_floor > /dev/null
for tool in convert script; do
  command -v "$tool" > /dev/null || { echo "compare.sh: needs $tool" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "compare.sh: needs GNU time (/usr/bin/time)" >&2; exit 1; }
# The first Python that has Pillow (the system's, where another comes first).
py=""
for candidate in python3 /usr/bin/python3; do
  if "$candidate" -c 'import PIL' 2> /dev/null; then py=$candidate; break; fi
done
[ -n "$py" ] || { echo "compare.sh: needs Pillow (python3-pil)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kvd-compare.XXXXXX")
trap 'rm -rf "$work"' EXIT
kvd=$(realpath "$bin/KVD")
floor=$(realpath "$bin/io_floor")
cat > "$work/pil_to_tga.py" << 'PY'
import sys
from PIL import Image
Image.open(sys.argv[1]).save(sys.argv[2], compression="tga_rle")
PY
cat > "$work/pil_to_bmp.py" << 'PY'
import sys
from PIL import Image
Image.open(sys.argv[1]).save(sys.argv[2])
PY

# rounds TARGET COMMAND [TARGET COMMAND ...]: see bench/rounds.py.
rounds() { "$py" bench/rounds.py "$runs" "$@"; }

# peak PREPARE COMMAND: the peak resident memory of one run, in KiB.
peak() {
  eval "$1"
  # shellcheck disable=SC2086
  /usr/bin/time -f %M -o "$work/mem" $2 < /dev/null > /dev/null 2>&1
  cat "$work/mem"
}

mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
# beaten WHAT RATIO: says so when a conversion took less than 0.95 of its
# floor's time.
beaten() {
  if awk -v r="$2" 'BEGIN { exit !(r < 0.95) }'; then
    echo "  $1: the converter took $2 of the I/O floor's time: the floor is no floor here; mend io_floor"
  fi
}
# choose SOURCE BYTES TARGET: the options of the floor's fastest way.
choose() { "$floor" --choose "$1" "$2" "$3" | tail -n 1; }
# The way of the options, in words.
way_words() { awk '{ printf "%d thread%s, %s, %d KiB pieces read, %d KiB written, %s", $2, ($2 > 1 ? "s" : ""), $8, $4 / 1024, $6 / 1024, ($9 == "--room" ? "room taken first" : "no room taken") }' <<< "$1"; }
declare -A floor_way=()

model=$(lscpu 2> /dev/null | sed -n 's/^Model name: *//p' | head -n 1)
echo "Processor: ${model:-unknown}; $(nproc) processors to run on ($(date -u +%Y-%m-%d))."
baseline=$(peak true "$kvd")
echo "The converter started with no arguments: $(mib "$baseline") MiB peak."
echo
printf '%-10s %-6s %-12s %8s %9s %9s %8s %11s\n' picture way program seconds peak_MiB above_MiB x_floor quartiles

row() {  # picture way program seconds peak_kib ratio_to_floor [its quartiles]
  printf '%-10s %-6s %-12s %8s %9s %9s %8s %11s\n' "$1" "$2" "$3" "$4" "$(mib "$5")" \
    "$(mib $(($5 - baseline)))" "$6" "${7:+$7-$8}"
}

width=6000 height=4000
for picture in flat photo-like drawing noise; do
  dir="$work/$picture"
  mkdir -p "$dir"
  case $picture in
    flat) "$bin/make_bmp" shapes $width $height "$dir/x.bmp" ;;
    noise) "$bin/make_bmp" noise $width $height "$dir/x.bmp" ;;
    photo-like) convert -size ${width}x$height -seed 7 plasma:fractal -alpha off -type TrueColor "BMP3:$dir/x.bmp" ;;
    drawing)
      convert -size ${width}x$height -seed 7 plasma:fractal -alpha off -posterize 8 -type TrueColor "BMP3:$dir/x.bmp"
      ;;
  esac
  "$kvd" "$dir/x.bmp" /br
  cp "$dir/x.kvd" "$dir/y.kvd"
  convert "$dir/x.bmp" -compress RLE "$dir/x.tga"
  cp "$dir/x.tga" "$dir/y.tga"
  kvd_bytes=$(stat -c %s "$dir/x.kvd")
  bmp_bytes=$(stat -c %s "$dir/x.bmp")

  # Each direction: the floor first, so that every ratio is to it; then
  # each peer to the converter.
  declare -A peer_ratio=()
  for way in /br /rb; do
    if [ "$way" = /br ]; then
      source_file=$dir/x.bmp bytes=$kvd_bytes ours=$dir/x.kvd
      im_args="$dir/x.bmp -compress RLE $dir/i.tga" im_target=$dir/i.tga
      pil_args="$work/pil_to_tga.py $dir/x.bmp $dir/p.tga" pil_target=$dir/p.tga floor_target=$dir/f.kvd
    else
      source_file=$dir/y.kvd bytes=$bmp_bytes ours=$dir/y.bmp
      im_args="$dir/y.tga BMP3:$dir/i.bmp" im_target=$dir/i.bmp
      pil_args="$work/pil_to_bmp.py $dir/y.tga $dir/p.bmp" pil_target=$dir/p.bmp floor_target=$dir/f.bmp
    fi
    fast=$(choose "$source_file" "$bytes" "$floor_target")
    [ "$picture" = flat ] && floor_way[$way]=$fast
    mapfile -t got < <(rounds "$floor_target" "$floor $fast $source_file $bytes $floor_target" \
      "$ours" "$kvd $source_file $way" "$im_target" "convert $im_args" "$pil_target" "$py $pil_args")
    read -r f _ <<< "${got[0]}"
    read -r t t_ratio t_low t_high <<< "${got[1]}"
    read -r im im_ratio im_low im_high <<< "${got[2]}"
    read -r pil pil_ratio pil_low pil_high <<< "${got[3]}"
    f_mem=$(peak "rm -f $floor_target" "$floor $fast $source_file $bytes $floor_target")
    t_mem=$(peak "rm -f $ours" "$kvd $source_file $way")
    im_mem=$(peak "rm -f $im_target" "convert $im_args")
    pil_mem=$(peak "rm -f $pil_target" "$py $pil_args")
    row "$picture" "$way" "KVD" "$t" "$t_mem" "$t_ratio" "$t_low" "$t_high"
    row "$picture" "$way" "io floor" "$f" "$f_mem" "1.00"
    row "$picture" "$way" "ImageMagick" "$im" "$im_mem" "$im_ratio" "$im_low" "$im_high"
    row "$picture" "$way" "Pillow" "$pil" "$pil_mem" "$pil_ratio" "$pil_low" "$pil_high"
    echo "  the floor of $picture $way: $(way_words "$fast")"
    beaten "$picture $way" "$t_ratio"
    peer_ratio[$way]="ImageMagick $(ratio "$im_ratio" "$t_ratio")x, Pillow $(ratio "$pil_ratio" "$t_ratio")x"
  done
  cmp -s "$dir/y.bmp" "$dir/x.bmp" || [ "$picture" = photo-like ] || [ "$picture" = drawing ] ||
    echo "  /rb: not the same BMP file!"
  echo "  $picture: KVD $((kvd_bytes / 1000)) kB, BMP $((bmp_bytes / 1000)) kB; the peers take, of the" \
    "converter's time: /br ${peer_ratio[/br]}; /rb ${peer_ratio[/rb]}"
  rm -rf "$dir"
done

# Replacing an earlier target: the answer Yes comes from a terminal (a
# terminal that reads the end of its input answers No, and nothing is
# replaced).
dir="$work/replace"
mkdir -p "$dir"
"$bin/make_bmp" noise $width $height "$dir/x.bmp"
"$kvd" "$dir/x.bmp" /br
printf '#!/bin/sh\nprintf "y\\n" | script -qec "%s %s /br" /dev/null > /dev/null\n' "$kvd" "$dir/x.bmp" > "$work/replace.sh"
# A new target each round, then the same one replaced.
mapfile -t got < <(rounds "$dir/x.kvd" "$kvd $dir/x.bmp /br" "$dir/none" "sh $work/replace.sh")
read -r new _ <<< "${got[0]}"
read -r again _ <<< "${got[1]}"
echo
echo "Replacing an earlier target (noise, /br): $again s against $new s for a new one" \
  "(includes the terminal that answers; the fsync that keeps the old file safe)"
# What flushing a new target would cost: the same run, then an fsync of
# its target (coreutils sync FILE), as the program would do before it
# reports success.
mapfile -t got < <(rounds "$dir/x.kvd" "$kvd $dir/x.bmp /br" "$dir/x.kvd" "sh -c '$kvd $dir/x.bmp /br && sync $dir/x.kvd'")
read -r flushed flushed_ratio _ <<< "${got[1]}"
echo "A new target flushed before the end (noise, /br): $flushed s against $new s, ${flushed_ratio}x"
rm -rf "$dir"

# A picture of 300 million pixels, each way, checked exact.
dir="$work/large"
mkdir -p "$dir"
# The converter and the floor of each way take turns (see rounds.py: each
# run after a sync): nine rounds of /br, whose reads of 900 MB move by half
# from run to run on a busy machine (three rounds have shown a converter
# beating its floor by an eighth, which nine did not), and three of /rb,
# each of whose runs writes 900 MB to the disk; the floor of /br is chosen
# for this picture, that of /rb is the one chosen for flat shapes
# (choosing writes the whole target some forty times).
"$bin/make_bmp" shapes 20000 15000 "$dir/x.bmp"
"$kvd" "$dir/x.bmp" /br
kvd_bytes=$(stat -c %s "$dir/x.kvd")
bmp_bytes=$(stat -c %s "$dir/x.bmp")
mv "$dir/x.bmp" "$dir/original.bmp"
large_br_way=$(choose "$dir/original.bmp" "$kvd_bytes" "$dir/floor.out")
runs=9
mapfile -t got < <(rounds "$dir/floor.out" "$floor $large_br_way $dir/original.bmp $kvd_bytes $dir/floor.out" \
  "$dir/original.kvd" "$kvd $dir/original.bmp /br")
read -r br_floor _ <<< "${got[0]}"
read -r br_s br_ratio br_low br_high <<< "${got[1]}"
runs=3
mapfile -t got < <(rounds "$dir/floor.out" "$floor ${floor_way[/rb]} $dir/x.kvd $bmp_bytes $dir/floor.out" \
  "$dir/x.bmp" "$kvd $dir/x.kvd /rb")
read -r rb_floor _ <<< "${got[0]}"
read -r rb_s rb_ratio _ <<< "${got[1]}"
exact=no
cmp -s "$dir/original.bmp" "$dir/x.bmp" && exact=yes
br_k=$(peak "rm -f $dir/original.kvd" "$kvd $dir/original.bmp /br")
rb_k=$(peak "rm -f $dir/x.bmp" "$kvd $dir/x.kvd /rb")
echo
echo "20000 x 15000 (BMP $((bmp_bytes / 1000000)) MB, KVD $kvd_bytes bytes):" \
  "/br, the median of nine runs, $br_s s (floor $br_floor s: ${br_ratio}x, quartiles $br_low-$br_high, $(way_words "$large_br_way")), $(mib "$br_k") MiB peak ($(mib $((br_k - baseline))) above);" \
  "/rb, the median of three, $rb_s s (floor $rb_floor s: ${rb_ratio}x), $(mib "$rb_k") MiB peak ($(mib $((rb_k - baseline))) above);" \
  "the BMP written back is the original: $exact"
beaten "20000 x 15000 /br" "$br_ratio"
beaten "20000 x 15000 /rb" "$rb_ratio"
