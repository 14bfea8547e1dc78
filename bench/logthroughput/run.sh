#!/bin/sh
# Log throughput through the helper against a bare pipe reader, median of 3
# rounds each, taken in turn; then the helper's CPU time over an idle game.
#   bench/logthroughput/run.sh <build dir>
set -eu
build=$(cd "${1:?build directory}" && pwd)
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$build/bin"
exec "$top/tools/winerun" --build "$build" "$build/bin/logthroughput.exe" 3
