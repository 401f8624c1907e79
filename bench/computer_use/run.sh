#!/usr/bin/env bash
# Screenshot latency at 1920x1080 through the MCP SDK client, on an Xvfb of our own, for a
# desktop-like picture, random noise and a black screen, each beside the floor: a small C++
# program with a kept connection and segment doing the same capture, resize and JPEG encoding.
#   bench/computer_use/run.sh [program] [iterations]
# Build the program without sanitizers for meaningful numbers, e.g.
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILM_TESTS=OFF
#   ninja -C build/rel quilm-computer-use
# Pin it for comparable numbers: taskset -c 0,1 bench/computer_use/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
program=${1:-build/rel/src/computer_use/quilm-computer-use}
iterations=${2:-30}
tools=$(mktemp -d)
trap 'rm -rf "$tools"' EXIT
gcc -O2 -o "$tools/paint" bench/computer_use/paint.c -lX11
g++ -O2 -o "$tools/floor" bench/computer_use/floor.cpp -lX11 -lXext -ljpeg

exec {fd}<> <(:)
Xvfb -displayfd "$fd" -screen 0 1920x1080x24 -nolisten tcp -noreset >/dev/null 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null || true; rm -rf "$tools"' EXIT
read -r -u "$fd" display
export DISPLAY=":$display"
for picture in desktop noise black; do
  echo "== $picture"
  "$tools/paint" "$picture"
  floor=$("$tools/floor" "$iterations")
  echo "$floor"
  ours=$(node bench/computer_use/screenshot_latency.mjs "$program" "$iterations")
  echo "$ours"
  f=$(echo "$floor" | awk '{print $3}')
  s=$(echo "$ours" | awk '/^screenshot/ {print $3}')
  echo "ratio screenshot / floor ($picture): $(awk -v s="$s" -v f="$f" 'BEGIN { printf "%.2fx", s / f }')"
done
