#!/bin/sh
# Dump latency through the crash server against a bare MiniDumpWriteDump of
# the same game process, median of 20 each, interleaved.
#   bench/dumplatency/run.sh <build dir>
set -eu
build=$(cd "${1:?build directory}" && pwd)
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$build/bin"
exec "$top/tools/winerun" --build "$build" "$build/bin/dumplatency.exe" 20
