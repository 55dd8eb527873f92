# What scripts/test and its parts (scripts/test-*) share; each sources it
# after its `cd` to the tree's root:
#
#   . scripts/part.sh <part> <packages list>   e.g. test-web .ci/packages-web
#   need <tool...>        notes each tool that is not on PATH as missing
#   missing+=(<name>)     notes what a command cannot tell (a module, ...)
#   skip_if_missing       when anything is missing: unavailable "missing ..."
#   unavailable <why>     without the tools a part says so and ends with
#                         success, unless CI is "true": there it is a
#                         failure, so that CI never passes a part it left out
#
# It also lets every build and test run use the processors that this
# process may run on (nproc), unless CMAKE_BUILD_PARALLEL_LEVEL or
# CTEST_PARALLEL_LEVEL already says how many: the presets name no number.
# shellcheck shell=bash

part_name=$1
part_packages=$2
missing=()

need() {
  local tool
  for tool in "$@"; do
    command -v "$tool" > /dev/null 2>&1 || missing+=("$tool")
  done
}

unavailable() {
  if [ "${CI:-}" = "true" ]; then
    echo "$part_name: FAILED: $1 (see $part_packages)" >&2
    exit 1
  fi
  echo "$part_name: skipped: $1 (see $part_packages)"
  exit 0
}

skip_if_missing() {
  if [ ${#missing[@]} -gt 0 ]; then unavailable "missing ${missing[*]}"; fi
}

export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}
