#!/usr/bin/env bash
# Runs every built fuzz target for a fixed number of executions.
#   scripts/fuzz.sh [runs] [target name filter]
# Build them first with scripts/build.sh fuzz.
#
# A target named NAME_fuzz also reads the seeds in fuzz/seeds/NAME/ when that
# folder exists (new inputs go to a scratch corpus, never there). Inputs are
# at most 4 KiB, the model readers' 64 KiB. Any single input that runs longer
# than the timeout fails the run: the sanitizer build walks a model ten to
# twenty times slower than Release, so 30 s there is a load of a few seconds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-20000}
filter=${2:-}
dir="$root/build/fuzz"
timeout_seconds=30
status=0
shopt -s nullglob
for target in "$dir"/*_fuzz; do
  name=$(basename "$target")
  [[ -n "$filter" && "$name" != *"$filter"* ]] && continue
  max_len=4096
  case "$name" in
    glb_reader_fuzz) max_len=65536 ;;
  esac
  seeds=()
  seed_dir="$root/fuzz/seeds/${name%_fuzz}"
  [[ -d "$seed_dir" ]] && seeds=("$seed_dir")
  corpus=$(mktemp -d)
  if "$target" -runs="$runs" -max_len="$max_len" -timeout="$timeout_seconds" -seed=1 "$corpus" "${seeds[@]}" \
      >"$corpus.log" 2>&1; then
    echo "fuzz $name: $runs runs, no fault"
  else
    echo "fuzz $name: FAILED"; tail -40 "$corpus.log"; status=1
  fi
  rm -rf "$corpus" "$corpus.log"
done
exit $status
