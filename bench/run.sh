#!/bin/sh
# Runs every benchmark: each bench/<name>/run.sh, given the build directory.
# Each prints its reference, its own figure and, last, a machine-readable
# ratio line such as "ratio=0.97 target>=0.95".
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$top/build}
case "$build" in /*) ;; *) build="$top/$build" ;; esac
status=0
for script in "$top"/bench/*/run.sh; do
    [ -f "$script" ] || continue
    name=$(basename "$(dirname "$script")")
    echo "== $name"
    sh "$script" "$build" || status=1
done
exit $status
