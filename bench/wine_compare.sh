#!/usr/bin/env bash
# The two Windows builds side by side under Wine, beside the native
# converter: where the kernel runs 32-bit programs, the 32-bit KVD.exe (the
# one users get) runs natively under Wine, as the 64-bit one does, so the
# two bear the same costs of Wine and their times tell whether the 32-bit
# build is as quick. On flat shapes of 20000 x 15000 pixels (900 MB as BMP)
# and colour noise of 8000 x 6000 (144 MB as BMP, 576 MB as KVD), both ways:
# each command's median wall time over RUNS rounds, as bench/rounds.py runs
# them (after one not counted, in shuffled order, each with its target
# removed and nothing left to write back before it), less the time each
# program takes to convert an 8 x 8 picture (mostly Wine's start).
#
#   bench/wine_compare.sh [RUNS]   (default 5; needs the release and both
#                                   Windows builds, Wine with its 32-bit
#                                   half, setarch, and about 3 GB of disk)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
for preset in release mingw-x64 mingw-i686; do
  [ -f "build/$preset/CMakeCache.txt" ] || cmake --preset "$preset" > /dev/null
done
cmake --build --preset release --target KVD make_bmp > /dev/null
cmake --build --preset mingw-x64 --target KVD > /dev/null
cmake --build --preset mingw-i686 --target KVD > /dev/null
wine64="" wine32=""
for candidate in /usr/lib/wine/wine64 /usr/lib64/wine/wine64; do [ -x "$candidate" ] && wine64=$candidate && break; done
for candidate in /usr/lib/wine/wine /usr/lib32/wine/wine; do [ -x "$candidate" ] && wine32=$candidate && break; done
if [ -z "$wine64" ] || [ -z "$wine32" ]; then
  echo "wine_compare.sh: needs Wine's loaders, 64-bit (wine64) and 32-bit (wine32 of the i386 architecture)" >&2
  exit 1
fi
command -v setarch > /dev/null || { echo "wine_compare.sh: needs setarch" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kvd-wine-compare.XXXXXX")
export WINEPREFIX="$work/prefix" WINEARCH=win64 WINEDEBUG=-all DISPLAY=""
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=d"
trap 'wineserver -k > /dev/null 2>&1 || true; rm -rf "$work"' EXIT
# Unrandomised, as the Windows suite starts Wine (see scripts/test-windows).
setarch "$(uname -m)" -R "$wine64" wineboot --init > "$work/wineboot.log" 2>&1 ||
  { cat "$work/wineboot.log" >&2; exit 1; }
wineserver -w
wineserver -p  # one server for every run, as a Windows session has

bin=build/release/bin
"$bin/make_bmp" shapes 8 8 "$work/tiny.bmp"
"$bin/make_bmp" shapes 20000 15000 "$work/flat.bmp"
"$bin/make_bmp" noise 8000 6000 "$work/noise.bmp"
for picture in flat noise; do
  "$bin/KVD" "$work/$picture.bmp" /br
  mv "$work/$picture.kvd" "$work/${picture}_back.kvd"
done

machine=$(uname -m)
run64="setarch $machine -R $wine64 $(realpath build/mingw-x64/bin/KVD.exe)"
run32="setarch $machine -R $wine32 $(realpath build/mingw-i686/bin/KVD.exe)"
native=$(realpath "$bin/KVD")
# A kernel that runs no 32-bit code refuses the 32-bit loader.
if ! $run32 "$work/tiny.bmp" /br < /dev/null > "$work/run32.log" 2>&1; then
  tail -n 5 "$work/run32.log" >&2
  echo "wine_compare.sh: the 32-bit KVD.exe does not run here (a kernel without 32-bit programs?)" >&2
  exit 1
fi

echo "Seconds, the median of $runs rounds, less the start (the time to convert an 8 x 8 picture)"
printf '%-12s %16s %16s %10s %9s\n' picture "64-bit KVD.exe" "32-bit KVD.exe" native 32/64
for conversion in "tiny.bmp /br tiny.kvd" "flat.bmp /br flat.kvd" "noise.bmp /br noise.kvd" \
  "flat_back.kvd /rb flat_back.bmp" "noise_back.kvd /rb noise_back.bmp"; do
  read -r source way target <<< "$conversion"
  in=$work/$source out=$work/$target
  mapfile -t got < <(/usr/bin/python3 bench/rounds.py "$runs" \
    "$out" "$run64 $in $way" "$out" "$run32 $in $way" "$out" "$native $in $way")
  read -r t64 _ <<< "${got[0]}"
  read -r t32 _ <<< "${got[1]}"
  read -r tn _ <<< "${got[2]}"
  if [ "$source" = tiny.bmp ]; then
    start64=$t64 start32=$t32 start_native=$tn
    echo "  (the start: 64-bit $t64 s, 32-bit $t32 s, native $tn s)"
    continue
  fi
  awk -v name="${source%%[._]*} $way" -v a="$t64" -v b="$t32" -v c="$tn" \
    -v sa="$start64" -v sb="$start32" -v sc="$start_native" \
    'BEGIN { printf "%-12s %16.3f %16.3f %10.3f %9.2f\n", name, a - sa, b - sb, c - sc, (b - sb) / (a - sa) }'
done
