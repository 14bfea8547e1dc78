#!/bin/sh
# Starts and stops the local crash-upload receiver that the upload tests and
# the demo use, on 127.0.0.1:80 (WinINet always connects to port 80).
#   receiver.sh start STORE STATE   clears STORE, starts the receiver detached
#   receiver.sh stop STATE          stops it
# STATE is a directory of this build for the receiver's pid file and log.
# The receiver is started with nothing of ctest's attached, so that the
# start returns while it serves.
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)
receiver="$top/tools/upload_receiver.py"

# The pid in the pid file, only when it is still our receiver.
our_pid() {
    [ -f "$1/receiver.pid" ] || return 1
    pid=$(cat "$1/receiver.pid")
    case "$pid" in '' | *[!0-9]*) return 1 ;; esac
    tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null | grep -q "upload_receiver.py" || return 1
    echo "$pid"
}

stop() {
    state=$1
    if pid=$(our_pid "$state"); then
        kill -TERM "$pid" 2>/dev/null || true
        i=0
        while kill -0 "$pid" 2>/dev/null && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
        if kill -0 "$pid" 2>/dev/null; then
            kill -KILL "$pid" 2>/dev/null || true
        fi
    fi
    rm -f "$state/receiver.pid"
}

case "${1:-}" in
start)
    store=$2
    state=$3
    mkdir -p "$state"
    stop "$state"  # a receiver left behind by an interrupted run
    rm -rf "$store"
    mkdir -p "$store"
    setsid python3 "$receiver" --store "$store" --pidfile "$state/receiver.pid" \
        </dev/null >"$state/receiver.log" 2>&1 &
    child=$!
    i=0
    while [ ! -f "$state/receiver.pid" ]; do
        if ! kill -0 "$child" 2>/dev/null || [ $i -ge 200 ]; then
            echo "upload receiver did not start on 127.0.0.1:80:"
            cat "$state/receiver.log"
            ss -ltnp 'sport = :80' 2>/dev/null || true
            kill -TERM "$child" 2>/dev/null || true
            exit 1
        fi
        sleep 0.05
        i=$((i + 1))
    done
    echo "upload receiver $(cat "$state/receiver.pid") on 127.0.0.1:80, storing under $store"
    ;;
stop)
    stop "$2"
    echo "upload receiver stopped"
    ;;
*)
    echo "usage: receiver.sh start STORE STATE | stop STATE" >&2
    exit 2
    ;;
esac
