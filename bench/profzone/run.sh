#!/bin/sh
# The cost of a profiler zone scope against the bare operations of its path:
# a cached zone on the profiler's thread, and the inert zone on another thread
# and before Prof_init. Medians of interleaved trials.
#   bench/profzone/run.sh <build dir>
set -eu
build=$(cd "${1:?build directory}" && pwd)
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$build/bin"
exec "$top/tools/winerun" --build "$build" "$build/bin/profzone.exe" 31
