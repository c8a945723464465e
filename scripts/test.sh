#!/usr/bin/env bash
# Sets up the machine, then builds and runs the whole test suite: the Release
# build and the sanitizer build through CTest, then a short run of every fuzz
# target.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

"$root/scripts/setup.sh"

status=0
for config in release asan; do
  echo "== $config build"
  "$root/scripts/build.sh" "$config"
  echo "== $config tests"
  if ! (cd "$root/build/$config" && ctest --output-on-failure -j "$jobs"); then
    status=1
  fi
done

echo "== fuzz targets"
"$root/scripts/build.sh" fuzz
"$root/scripts/fuzz.sh" 20000 || status=1

exit $status
