#!/bin/sh
# File watching: the time from a write to one of 200 watched files in one
# directory until its flag is seen, median over many writes, against a bare
# ReadDirectoryChangesW loop on the same directory measuring the same, in
# alternating blocks of the same program; then the watch thread's CPU time
# over 10 s without changes.
#   bench/filewatch/run.sh <build dir>
set -eu
build=$(cd "${1:?build directory}" && pwd)
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$build/bin"
exec "$top/tools/winerun" --build "$build" "$build/bin/filewatch_bench.exe" 10 20
