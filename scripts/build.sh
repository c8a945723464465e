#!/usr/bin/env bash
# Configures and builds one configuration.
#   scripts/build.sh release|asan|fuzz [ninja targets...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
config=${1:-release}
shift || true

case "$config" in
  release) flags=(-DCMAKE_BUILD_TYPE=Release) ;;
  # The sanitizer build optimises lightly and keeps line tables only: it
  # compiles in about half the time of -O2 -g, and reports still name lines.
  asan)    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
                  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" -DQZ_SANITIZE=ON -DQZ_BENCH=OFF) ;;
  fuzz)    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQZ_FUZZ=ON
                  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  *) echo "unknown configuration: $config (release, asan or fuzz)" >&2; exit 2 ;;
esac

dir="$root/build/$config"
cmake -S "$root" -B "$dir" -G Ninja -DQZ_WERROR=ON "${flags[@]}" >/dev/null
cmake --build "$dir" -j "${QZ_JOBS:-$(nproc)}" -- "$@"
