#!/bin/sh
# The demo: runs the helper as a player would meet it, under Wine. Boxes are
# answered by the responder on the build's Xvfb display; with
# MORVATIL_KEEP_DISPLAY=1 they show on your own display for you to answer.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$top/build}
case "$build" in /*) ;; *) build="$top/$build" ;; esac
bin="$build/bin"
run() { "$top/tools/winerun" --build "$build" "$@"; }

answer() {  # answer CAPTION BUTTON: in the background, unless a person answers
    if [ -z "${MORVATIL_KEEP_DISPLAY:-}" ]; then
        run "$bin/respond.exe" --timeout 20000 press "$1" "$2" &
    fi
}

echo "== MorvatilHelper.exe started by hand, with no arguments"
answer Morvatil OK
set +e; run "$bin/MorvatilHelper.exe"; code=$?; set -e
wait
echo "   exit code $code"

echo "== MorvatilHelper.exe with an argument it does not know"
answer Morvatil OK
set +e; run "$bin/MorvatilHelper.exe" -help; code=$?; set -e
wait
echo "   exit code $code"
