#!/usr/bin/env bash
# The two Windows builds side by side under Wine, beside the native
# converter: where the kernel runs 32-bit programs, the 32-bit KVD.exe (the
# one users get) runs natively under Wine, as the 64-bit one does, so the
# two bear the same costs of Wine and their times tell whether the 32-bit
# build is as quick. On flat shapes of 20000 x 15000 pixels (900 MB as BMP)
# and colour noise of 8000 x 6000 (144 MB as BMP, 576 MB as KVD), both ways:
# each command's median wall time over RUNS rounds (after one not counted),
# each with its target removed and nothing left to write back before it,
# less the time Wine takes to start a program that converts an 8 x 8
# picture.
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

/usr/bin/python3 - "$runs" "$work" "$wine64" "$wine32" "$(realpath "$bin/KVD")" \
  "$(realpath build/mingw-x64/bin/KVD.exe)" "$(realpath build/mingw-i686/bin/KVD.exe)" << 'PY'
import os, platform, statistics, subprocess, sys, time
runs, work = int(sys.argv[1]), sys.argv[2]
wine64, wine32, native, exe64, exe32 = sys.argv[3:8]
programs = [("64-bit KVD.exe", [wine64, exe64]), ("32-bit KVD.exe", [wine32, exe32]), ("native", [native])]
cases = [("tiny.bmp", "/br", "tiny.kvd"), ("flat.bmp", "/br", "flat.kvd"), ("noise.bmp", "/br", "noise.kvd"),
         ("flat_back.kvd", "/rb", "flat_back.bmp"), ("noise_back.kvd", "/rb", "noise_back.bmp")]
times = {}
for round in range(runs + 1):
    for source, way, target in cases:
        for name, command in programs:
            target_path = os.path.join(work, target)
            if os.path.exists(target_path):
                os.unlink(target_path)
            os.sync()
            start = time.perf_counter()
            # Standard error to a file, not a pipe: the programs Wine starts
            # beside the first one keep what it inherits open.
            with open(os.path.join(work, "stderr"), "w+b") as errors:
                done = subprocess.run(["setarch", platform.machine(), "-R"] + command +
                                      [os.path.join(work, source), way],
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=errors)
                errors.seek(0)
                message = errors.read()[-500:].decode(errors="replace")
            if round > 0:
                times.setdefault((source, name), []).append(time.perf_counter() - start)
            if done.returncode != 0 or not os.path.exists(target_path):
                # A kernel that runs no 32-bit code refuses the 32-bit loader.
                sys.exit("wine_compare.sh: %s made no %s (exit code %d): %s" %
                         (name, target, done.returncode, message))
start_up = {name: statistics.median(times[("tiny.bmp", name)]) for name, _ in programs}
print("Seconds, the median of %d rounds, less the start (an 8 x 8 picture: %s)" %
      (runs, ", ".join("%s %.3f s" % (name, start_up[name]) for name, _ in programs)))
print("%-22s %16s %16s %10s %9s" % ("picture", "64-bit KVD.exe", "32-bit KVD.exe", "native", "32/64"))
for source, way, _ in cases[1:]:
    t = {name: statistics.median(times[(source, name)]) - start_up[name] for name, _ in programs}
    print("%-22s %16.3f %16.3f %10.3f %9.2f" % (source.split("_")[0].split(".")[0] + " " + way,
          t["64-bit KVD.exe"], t["32-bit KVD.exe"], t["native"], t["32-bit KVD.exe"] / t["64-bit KVD.exe"]))
PY
