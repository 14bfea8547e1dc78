#!/bin/sh
# The demo: a game session that crashes, end to end, under Wine.
#
# The local crash-upload receiver listens on 127.0.0.1:80. The game stand-in
# Morvatil.exe starts MorvatilHelper.exe as the game does, registers on its
# pipe, streams log lines into its log file and crashes for real. The helper
# writes the minidump, apologises, asks what happened and uploads dump,
# description and log as a 7z archive. On the build's Xvfb display the
# responder answers the boxes with a short description; with
# MORVATIL_KEEP_DISPLAY=1 they show on your own display for you to answer.
# Then the demo shows what lies where and lists the archive the receiver got.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$top/build}
case "$build" in /*) ;; *) build="$top/$build" ;; esac
bin="$build/bin"
demo="$build/demo"
run() { "$top/tools/winerun" --build "$build" "$@"; }

rm -rf "$demo/session"
mkdir -p "$demo/session/logs"
session="$demo/session"
"$top/tools/receiver.sh" start "$demo/uploads" "$demo/receiver"
trap '"$top/tools/receiver.sh" stop "$demo/receiver"' EXIT

url="http://127.0.0.1/morvatil/crash-upload"
description="I was exploring the northern caves when the screen froze and the game closed."
responder=
if [ -z "${MORVATIL_KEEP_DISPLAY:-}" ]; then
    # Apology, then the description box (same caption), then its Ok.
    run "$bin/respond.exe" --timeout 60000 \
        press "Morvatil Crashed!" OK \
        type "Morvatil Crashed!" "$description" \
        press "Morvatil Crashed!" Ok > "$demo/responder.txt" 2>&1 &
    responder=$!
fi

echo "== Morvatil.exe: starts its helper, logs 20 lines, crashes"
(cd "$session" && run "$bin/Morvatil.exe" --report="$(pwd)/game-report.txt" \
    --url="$url" --log="Morvatil.log" \
    helper register strings log-connect log-path log-lines=20 crash) || true
sed 's/^/   game: /' "$session/game-report.txt"

echo "== MorvatilHelper.exe: dump, description, upload"
if [ -n "$responder" ]; then
    wait "$responder" || { echo "   the responder did not get through the boxes:"; cat "$demo/responder.txt"; exit 1; }
    sed 's/^/   box: /' "$demo/responder.txt"
fi
# The helper ends once its upload is answered.
i=0
while ! ls "$demo/uploads"/*/*.body >/dev/null 2>&1 && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
i=0
while pgrep -f 'MorvatilHelper.exe -crashserver' >/dev/null && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done

dump=$(ls "$session"/logs/*.dmp 2>/dev/null | head -n 1)
if [ -z "$dump" ]; then
    echo "   no dump was written"
    exit 1
fi
echo "   dump:        $dump"
echo "   description: $dump.txt"
sed 's/^/                 | /' "$dump.txt"; echo
echo "   game log:    $session/Morvatil.log ($(wc -l < "$session/Morvatil.log") lines)"
if [ -f "$dump.response" ]; then echo "   server's answer (upload not taken): $dump.response"; fi

archive=$(ls "$demo"/uploads/*/*.body 2>/dev/null | head -n 1)
if [ -z "$archive" ]; then
    echo "   the receiver got no upload"
    exit 1
fi
echo "== the receiver got $archive"
sed 's/^/   /' "${archive%.body}.headers" | head -n 4
7zz l "$archive" | sed -n '/^---/,$p' | sed 's/^/   /'
