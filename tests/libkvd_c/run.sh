#!/bin/sh
# The C program of kvd_c_test.c, built from outside the tree against the
# library as `cmake --install` puts it into a temporary prefix (its two
# packages' components), with pkg-config alone, then run: it must link
# libkvd.so.1 and pass its checks.
#
#   run.sh <build folder> <kvd_c_test.c>
set -eu
build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for component in libkvd1 libkvd-dev; do
  cmake --install "$build" --prefix "$work/prefix" --component "$component" > /dev/null
done
pc=$(find "$work/prefix" -name kvd.pc)
[ -n "$pc" ] || { echo "no kvd.pc installed" >&2; exit 1; }
export PKG_CONFIG_PATH="${pc%/kvd.pc}"
cd "$work"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror -pedantic -o kvd_c_test "$source" $(pkg-config --cflags --libs kvd)
readelf -d kvd_c_test | grep -q 'NEEDED.*\[libkvd\.so\.1\]' || { echo "not linked with libkvd.so.1" >&2; exit 1; }
LD_LIBRARY_PATH="$(dirname "$(find "$work/prefix" -name libkvd.so.1)")" ./kvd_c_test
