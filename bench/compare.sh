#!/usr/bin/env bash
# Whole runs of the converter beside the I/O floor and two peers, on three
# 6000 x 4000 pictures: flat shapes, a photo-like plasma and colour noise.
#
# For each picture and direction (BMP to KVD with /br, KVD to BMP with /rb)
# it prints the median wall time of RUNS runs (hyperfine, page cache warm,
# no earlier target) and the peak memory (GNU time) of:
#   - the converter;
#   - the I/O floor (io_floor): reading the source in 1 MiB pieces and
#     writing as many bytes as the target holds, and nothing else;
#   - ImageMagick to and from a run-length format (RLE TGA), and Pillow the
#     same way (compression="tga_rle"), which write fewer bytes than KVD for
#     noise;
# and the ratios: the converter to the floor, each peer to the converter.
# Memory is also given above that of the converter started with no
# arguments. Then a 20000 x 15000 picture goes both ways, checked exact.
# The cost of replacing an earlier target (an fsync first, so that the old
# file is safe) is measured apart.
#
#   bench/compare.sh [RUNS]    (default 5; needs the release build, GNU time,
#                               hyperfine, ImageMagick and Pillow)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
bin=build/release/bin
if ! [ -x "$bin/KVD" ] || ! [ -x "$bin/make_bmp" ] || ! [ -x "$bin/io_floor" ]; then
  cmake --preset release > /dev/null && cmake --build --preset release --target KVD make_bmp io_floor > /dev/null
fi
for tool in hyperfine convert python3; do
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

# seconds PREPARE COMMAND: the median wall time of $runs runs, after one
# warm-up; PREPARE runs before each.
seconds() {
  hyperfine -N --runs "$runs" --warmup 1 --prepare "$1" --export-json "$work/h.json" "$2" > /dev/null 2>&1
  python3 -c 'import json,sys; print("%.3f" % json.load(open(sys.argv[1]))["results"][0]["median"])' "$work/h.json"
}

# peak PREPARE COMMAND: the peak resident memory of one run, in KiB.
peak() {
  eval "$1"
  # shellcheck disable=SC2086
  /usr/bin/time -f %M -o "$work/mem" $2 < /dev/null > /dev/null 2>&1
  cat "$work/mem"
}

mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

baseline=$(peak true "$kvd")
echo "The converter started with no arguments: $(mib "$baseline") MiB peak."
echo
printf '%-10s %-6s %-12s %8s %9s %9s %8s\n' picture way program seconds peak_MiB above_MiB x_floor

row() {  # picture way program seconds peak_kib floor_seconds
  printf '%-10s %-6s %-12s %8s %9s %9s %8s\n' "$1" "$2" "$3" "$4" "$(mib "$5")" \
    "$(mib $(($5 - baseline)))" "$(ratio "$4" "$6")"
}

width=6000 height=4000
for picture in flat photo-like noise; do
  dir="$work/$picture"
  mkdir -p "$dir"
  case $picture in
    flat) "$bin/make_bmp" shapes $width $height "$dir/x.bmp" ;;
    noise) "$bin/make_bmp" noise $width $height "$dir/x.bmp" ;;
    photo-like) convert -size ${width}x$height -seed 7 plasma:fractal -alpha off -type TrueColor "BMP3:$dir/x.bmp" ;;
  esac
  "$kvd" "$dir/x.bmp" /br
  cp "$dir/x.kvd" "$dir/y.kvd"
  convert "$dir/x.bmp" -compress RLE "$dir/x.tga"
  cp "$dir/x.tga" "$dir/y.tga"
  kvd_bytes=$(stat -c %s "$dir/x.kvd")
  bmp_bytes=$(stat -c %s "$dir/x.bmp")

  # To KVD (or TGA).
  f=$(seconds "rm -f $dir/f.kvd" "$floor $dir/x.bmp $kvd_bytes $dir/f.kvd")
  f_mem=$(peak "rm -f $dir/f.kvd" "$floor $dir/x.bmp $kvd_bytes $dir/f.kvd")
  t=$(seconds "rm -f $dir/x.kvd" "$kvd $dir/x.bmp /br")
  t_mem=$(peak "rm -f $dir/x.kvd" "$kvd $dir/x.bmp /br")
  im=$(seconds "rm -f $dir/i.tga" "convert $dir/x.bmp -compress RLE $dir/i.tga")
  im_mem=$(peak "rm -f $dir/i.tga" "convert $dir/x.bmp -compress RLE $dir/i.tga")
  pil=$(seconds "rm -f $dir/p.tga" "$py $work/pil_to_tga.py $dir/x.bmp $dir/p.tga")
  pil_mem=$(peak "rm -f $dir/p.tga" "$py $work/pil_to_tga.py $dir/x.bmp $dir/p.tga")
  row "$picture" "/br" "KVD" "$t" "$t_mem" "$f"
  row "$picture" "/br" "io floor" "$f" "$f_mem" "$f"
  row "$picture" "/br" "ImageMagick" "$im" "$im_mem" "$f"
  row "$picture" "/br" "Pillow" "$pil" "$pil_mem" "$f"
  br="$t" br_im="$im" br_pil="$pil"

  # Back to BMP.
  f=$(seconds "rm -f $dir/f.bmp" "$floor $dir/y.kvd $bmp_bytes $dir/f.bmp")
  f_mem=$(peak "rm -f $dir/f.bmp" "$floor $dir/y.kvd $bmp_bytes $dir/f.bmp")
  t=$(seconds "rm -f $dir/y.bmp" "$kvd $dir/y.kvd /rb")
  t_mem=$(peak "rm -f $dir/y.bmp" "$kvd $dir/y.kvd /rb")
  cmp -s "$dir/y.bmp" "$dir/x.bmp" || [ "$picture" = photo-like ] || echo "  /rb: not the same BMP file!"
  im=$(seconds "rm -f $dir/i.bmp" "convert $dir/y.tga BMP3:$dir/i.bmp")
  im_mem=$(peak "rm -f $dir/i.bmp" "convert $dir/y.tga BMP3:$dir/i.bmp")
  pil=$(seconds "rm -f $dir/p.bmp" "$py $work/pil_to_bmp.py $dir/y.tga $dir/p.bmp")
  pil_mem=$(peak "rm -f $dir/p.bmp" "$py $work/pil_to_bmp.py $dir/y.tga $dir/p.bmp")
  row "$picture" "/rb" "KVD" "$t" "$t_mem" "$f"
  row "$picture" "/rb" "io floor" "$f" "$f_mem" "$f"
  row "$picture" "/rb" "ImageMagick" "$im" "$im_mem" "$f"
  row "$picture" "/rb" "Pillow" "$pil" "$pil_mem" "$f"
  echo "  $picture: KVD $((kvd_bytes / 1000)) kB, BMP $((bmp_bytes / 1000)) kB; ImageMagick takes" \
    "$(ratio "$br_im" "$br")x / $(ratio "$im" "$t")x the converter's time (/br / /rb), Pillow" \
    "$(ratio "$br_pil" "$br")x / $(ratio "$pil" "$t")x"
  rm -rf "$dir"
done

# Replacing an earlier target: the answer Yes comes from a terminal.
dir="$work/replace"
mkdir -p "$dir"
"$bin/make_bmp" noise $width $height "$dir/x.bmp"
"$kvd" "$dir/x.bmp" /br
new=$(seconds "rm -f $dir/x.kvd" "$kvd $dir/x.bmp /br")
again=$(seconds "true" "script -qec '$kvd $dir/x.bmp /br < /dev/null' /dev/null")
echo
echo "Replacing an earlier target (noise, /br): $again s against $new s for a new one" \
  "(includes the terminal that answers; the fsync that keeps the old file safe)"
rm -rf "$dir"

# A picture of 300 million pixels, each way, checked exact.
dir="$work/large"
mkdir -p "$dir"
"$bin/make_bmp" shapes 20000 15000 "$dir/x.bmp"
/usr/bin/time -f "%e %M" -o "$work/large_br" "$kvd" "$dir/x.bmp" /br
mv "$dir/x.bmp" "$dir/original.bmp"
/usr/bin/time -f "%e %M" -o "$work/large_rb" "$kvd" "$dir/x.kvd" /rb
exact=no
cmp -s "$dir/original.bmp" "$dir/x.bmp" && exact=yes
read -r br_s br_k < "$work/large_br"
read -r rb_s rb_k < "$work/large_rb"
echo
echo "20000 x 15000 (BMP $(($(stat -c %s "$dir/x.bmp") / 1000000)) MB, KVD $(stat -c %s "$dir/x.kvd") bytes):" \
  "/br $br_s s, $(mib "$br_k") MiB peak ($(mib $((br_k - baseline))) above); /rb $rb_s s, $(mib "$rb_k") MiB peak" \
  "($(mib $((rb_k - baseline))) above); the BMP written back is the original: $exact"
