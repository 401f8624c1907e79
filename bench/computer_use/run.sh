#!/usr/bin/env bash
# Screenshot latency at 1920x1080 through the MCP SDK client, on an Xvfb of our own.
#   bench/computer_use/run.sh [program] [iterations]
# Build the program without sanitizers for meaningful numbers, e.g.
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILM_TESTS=OFF
#   ninja -C build/rel quilm-computer-use
set -euo pipefail
cd "$(dirname "$0")/../.."
program=${1:-build/rel/src/computer_use/quilm-computer-use}
iterations=${2:-30}

exec {fd}<> <(:)
Xvfb -displayfd "$fd" -screen 0 1920x1080x24 -nolisten tcp -noreset >/dev/null 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null || true' EXIT
read -r -u "$fd" display
DISPLAY=":$display" node bench/computer_use/screenshot_latency.mjs "$program" "$iterations"
