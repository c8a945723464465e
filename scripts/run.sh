#!/usr/bin/env bash
# Sets up the machine, builds the Release configuration and starts the server
# in the working folder given by QUOREL_HOME (default: the repository root).
# Arguments are passed on to the server.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" release
if [ -x "$root/build/release/quorel_server" ]; then
  cd "${QUOREL_HOME:-$root}"
  exec "$root/build/release/quorel_server" "$@"
fi
echo "Build finished; the server's entry point is not built yet."
