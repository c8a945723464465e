#!/usr/bin/env bash
# Runs every built fuzz target for a fixed number of executions, several
# targets at once (one per core), and prints each target's result in name
# order.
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
jobs=${QZ_JOBS:-$(nproc)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run_target() {
  local target=$1 name=$2
  local max_len=4096
  case "$name" in
    glb_reader_fuzz) max_len=65536 ;;
  esac
  local seeds=()
  local seed_dir="$root/fuzz/seeds/${name%_fuzz}"
  [[ -d "$seed_dir" ]] && seeds=("$seed_dir")
  local corpus="$work/$name.corpus"
  mkdir -p "$corpus"
  if "$target" -runs="$runs" -max_len="$max_len" -timeout="$timeout_seconds" -seed=1 "$corpus" "${seeds[@]}" \
      >"$work/$name.log" 2>&1; then
    echo ok >"$work/$name.result"
  else
    echo failed >"$work/$name.result"
  fi
  rm -rf "$corpus"
}

shopt -s nullglob
names=()
for target in "$dir"/*_fuzz; do
  name=$(basename "$target")
  [[ -n "$filter" && "$name" != *"$filter"* ]] && continue
  names+=("$name")
  while (( $(jobs -rp | wc -l) >= jobs )); do wait -n || true; done
  run_target "$target" "$name" &
done
wait

status=0
for name in "${names[@]}"; do
  if [[ "$(cat "$work/$name.result" 2>/dev/null)" == ok ]]; then
    echo "fuzz $name: $runs runs, no fault"
  else
    echo "fuzz $name: FAILED"; tail -40 "$work/$name.log"; status=1
  fi
done
exit $status
