#!/usr/bin/env bash
# Screenshot latency at 1920x1080 through the MCP SDK client, on an Xvfb of our own, for a
# desktop-like picture, random noise and a black screen, each beside the floor: a small C++
# program with a kept connection and segment doing the same capture, resize and JPEG encoding.
#   bench/computer_use/run.sh [program] [iterations per round] [rounds]
# The floor and ours alternate round by round (the load of a shared machine falls on both); each
# round gives a median over its iterations, and the ratio printed last is of the medians of the
# rounds.
# Build the program without sanitizers for meaningful numbers, e.g.
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILM_TESTS=OFF
#   ninja -C build/rel quilm-computer-use
# Pin it for comparable numbers: taskset -c 0,1 bench/computer_use/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
program=${1:-build/rel/src/computer_use/quilm-computer-use}
iterations=${2:-20}
rounds=${3:-5}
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
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
for picture in desktop noise black; do
  echo "== $picture"
  "$tools/paint" "$picture"
  floors=() ours_all=()
  for ((r = 0; r < rounds; r++)); do
    floor=$("$tools/floor" "$iterations")
    ours=$(node bench/computer_use/screenshot_latency.mjs "$program" "$iterations")
    f=$(echo "$floor" | awk '{print $3}')
    s=$(echo "$ours" | awk '/^screenshot/ {print $3}')
    echo "  round $((r + 1)): floor $f ms, screenshot $s ms"
    floors+=("$f") ours_all+=("$s")
  done
  f=$(printf '%s\n' "${floors[@]}" | median)
  s=$(printf '%s\n' "${ours_all[@]}" | median)
  echo "$ours" | grep -v '^screenshot' || true
  echo "ratio screenshot / floor ($picture): $(awk -v s="$s" -v f="$f" 'BEGIN { printf "%.2fx", s / f }') (median floor $f ms, screenshot $s ms; goal <= 1.3)"
done
