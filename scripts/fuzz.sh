#!/usr/bin/env bash
# Runs every built fuzz target for a fixed number of executions.
#   scripts/fuzz.sh [runs] [target name filter]
# Build them first with scripts/build.sh fuzz.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-20000}
filter=${2:-}
dir="$root/build/fuzz"
status=0
shopt -s nullglob
for target in "$dir"/*_fuzz; do
  name=$(basename "$target")
  [[ -n "$filter" && "$name" != *"$filter"* ]] && continue
  corpus=$(mktemp -d)
  if "$target" -runs="$runs" -max_len=4096 -seed=1 "$corpus" >"$corpus.log" 2>&1; then
    echo "fuzz $name: $runs runs, no fault"
  else
    echo "fuzz $name: FAILED"; tail -40 "$corpus.log"; status=1
  fi
  rm -rf "$corpus" "$corpus.log"
done
exit $status
