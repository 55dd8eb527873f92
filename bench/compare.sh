#!/usr/bin/env bash
# Times whole runs of the converter on two 6000 x 4000 pictures, a noisy one
# (every pixel differs from its neighbour) and one of a few flat shapes,
# against cp of the same files and ImageMagick's convert to PPM, and prints
# median times, ratios and peak memory.
#
#   bench/compare.sh [RUNS]     (needs the release build, GNU time and
#                                ImageMagick: apt-get install time imagemagick)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
bin=build/release/bin
[ -x "$bin/KVD" ] && [ -x "$bin/make_bmp" ] || {
  cmake --preset release >/dev/null && cmake --build --preset release --target KVD make_bmp >/dev/null
}
command -v convert >/dev/null && [ -x /usr/bin/time ] || {
  echo "needs ImageMagick's convert and GNU time" >&2
  exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/kvd-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
width=6000 height=4000

# Runs a command $runs times after its preparation step; prints the median
# wall time in seconds and the largest peak resident memory in KiB.
measure() {
  local prepare=$1
  shift
  local times=() peak=0
  for ((i = 0; i < runs; i++)); do
    eval "$prepare"
    /usr/bin/time -f "%e %M" -o "$work/time" "$@" </dev/null >/dev/null
    read -r t m <"$work/time"
    times+=("$t")
    ((m > peak)) && peak=$m
  done
  local median
  median=$(printf '%s\n' "${times[@]}" | sort -g | sed -n "$(((runs + 1) / 2))p")
  echo "$median $peak"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

printf '%-7s %-26s %9s %9s\n' picture command seconds peak_MiB
for kind in noise shapes; do
  dir="$work/$kind"
  mkdir -p "$dir"
  "$bin/make_bmp" "$kind" "$width" "$height" "$dir/x.bmp"
  "$bin/KVD" "$dir/x.bmp" /br
  cp "$dir/x.kvd" "$dir/y.kvd"

  read -r br br_mem < <(measure "rm -f '$dir/x.kvd'" "$bin/KVD" "$dir/x.bmp" /br)
  read -r rb rb_mem < <(measure "rm -f '$dir/y.bmp'" "$bin/KVD" "$dir/y.kvd" /rb)
  read -r cp_kvd cp_kvd_mem < <(measure "rm -f '$dir/c.kvd'" cp "$dir/x.kvd" "$dir/c.kvd")
  read -r cp_bmp cp_bmp_mem < <(measure "rm -f '$dir/c.bmp'" cp "$dir/x.bmp" "$dir/c.bmp")
  read -r im im_mem < <(measure "rm -f '$dir/x.ppm'" convert "$dir/x.bmp" "$dir/x.ppm")

  pixels=$((width * height))
  for row in "KVD x.bmp /br:$br:$br_mem" "KVD x.kvd /rb:$rb:$rb_mem" "cp x.kvd ($(($(stat -c %s "$dir/x.kvd") / 1000000)) MB):$cp_kvd:$cp_kvd_mem" \
    "cp x.bmp ($(($(stat -c %s "$dir/x.bmp") / 1000000)) MB):$cp_bmp:$cp_bmp_mem" "convert x.bmp x.ppm:$im:$im_mem"; do
    IFS=: read -r name t m <<<"$row"
    printf '%-7s %-26s %9s %9s\n' "$kind" "$name" "$t" "$((m / 1024))"
  done
  limit_mib=$(((pixels * 4 + 16 * 1024 * 1024) / 1024 / 1024))
  echo "  /br vs cp x.kvd $(ratio "$br" "$cp_kvd")x, vs cp x.bmp $(ratio "$br" "$cp_bmp")x, ImageMagick $(ratio "$im" "$br")x slower"
  echo "  /rb vs cp x.kvd $(ratio "$rb" "$cp_kvd")x, vs cp x.bmp $(ratio "$rb" "$cp_bmp")x, ImageMagick $(ratio "$im" "$rb")x slower"
  echo "  peak memory /br $((br_mem / 1024)) MiB, /rb $((rb_mem / 1024)) MiB (limit $limit_mib MiB)"
  rm -rf "$dir"
done
