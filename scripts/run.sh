#!/usr/bin/env bash
# Sets up the machine, builds the Release configuration and starts the server
# in the working folder given by QUOREL_HOME (default: the repository root,
# whose data/ and assets-local/ hold the sample content). Arguments are passed
# on to the server, for example: scripts/run.sh --loopback --port 7100
# The server prints its ready lines and runs until "stop" is typed, Ctrl+C
# is pressed or it is sent SIGTERM.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" release quorel_server
cd "${QUOREL_HOME:-$root}"
exec "$root/build/release/quorel_server" "$@"
