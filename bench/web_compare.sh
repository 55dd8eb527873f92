#!/usr/bin/env bash
# The web page (KVD.html) beside the native converter, on the pictures of
# bench/compare.sh (6000 x 4000: flat shapes, a photo-like plasma where
# ImageMagick is there, colour noise), both ways, in the same run: the
# native converter's whole run (/br, /rb) against the page's conversion in
# headless Chromium, from the press of its button until the converted file
# is handed to the browser as a download: the page opened from disk, where
# it makes the file in memory, and served from this machine, where it
# writes it to disk as it is made. Each time is the median of RUNS runs,
# the three taking turns.
#
#   bench/web_compare.sh [RUNS]   (default 5; needs the release and web
#                                  builds, chromium, chromium-driver and
#                                  python3-selenium: .ci/packages-web)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
bin=build/release/bin
if ! [ -x "$bin/KVD" ] || ! [ -x "$bin/make_bmp" ]; then
  cmake --preset release > /dev/null && cmake --build --preset release --target KVD make_bmp > /dev/null
fi
[ -f build/web/KVD.html ] || cmake --workflow --preset web > /dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/kvd-web-compare.XXXXXX")
trap 'rm -rf "$work"' EXIT
width=6000 height=4000
pictures=(flat noise)
command -v convert > /dev/null && pictures=(flat photo-like noise)
for picture in "${pictures[@]}"; do
  dir="$work/$picture"
  mkdir -p "$dir"
  case $picture in
    flat) "$bin/make_bmp" shapes $width $height "$dir/$picture.bmp" ;;
    noise) "$bin/make_bmp" noise $width $height "$dir/$picture.bmp" ;;
    photo-like)
      convert -size ${width}x$height -seed 7 plasma:fractal -alpha off -type TrueColor "BMP3:$dir/$picture.bmp" ;;
  esac
  "$bin/KVD" "$dir/$picture.bmp" /br
done
/usr/bin/python3 bench/web_bench.py build/web/KVD.html "$bin/KVD" "$runs" "${pictures[@]/#/$work/}"
