#!/bin/sh
# What tools/winerun makes of a test program's end.
#   winerun_test.sh BUILD_DIR TEARDOWNCRASH_EXE
# With Wine: a program whose tests passed and whose shutdown then crashes
# fails; the same program shutting down cleanly passes. With a stand-in for
# wine that prints what a passing test program would and then ends with
# exit code 0 or dies of SIGSEGV: either passes only after the program's own
# word that its shutdown was over.
set -u
build=$1
exe=$2
top=$(cd "$(dirname "$0")/../.." && pwd)
winerun=$top/tools/winerun
failures=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

expect() {  # expect NAME WANT(pass|fail) RC OUTPUT-FILE
    if { [ "$2" = pass ] && [ "$3" -eq 0 ]; } || { [ "$2" = fail ] && [ "$3" -ne 0 ]; }; then
        echo "ok: $1 (exit $3)"
    else
        echo "FAILED: $1: want $2, winerun exited $3; it printed:"
        cat "$4"
        failures=$((failures + 1))
    fi
}

MORVATIL_TEARDOWN_CRASH=1 "$winerun" --build "$build" "$exe" --gtest_filter=Teardown.* >"$tmp/out" 2>&1
rc=$?
grep -q '^\[  PASSED  \]' "$tmp/out" || { echo "FAILED: the crashing program did not pass its test"; failures=$((failures + 1)); }
expect "a crash in the shutdown after PASSED" fail $rc "$tmp/out"

"$winerun" --build "$build" "$exe" --gtest_filter=Teardown.* >"$tmp/out" 2>&1
rc=$?
expect "a clean shutdown after PASSED" pass $rc "$tmp/out"
if grep -q '^teardown-' "$tmp/out"; then
    echo "FAILED: the shutdown word was left in the output"
    failures=$((failures + 1))
fi

# The stand-ins: a prefix that is ready, no display, a wine that plays a
# test program's end and a wineserver that does nothing.
mkdir -p "$tmp/bin" "$tmp/prefix"
touch "$tmp/prefix/.morvatil-ready-2"
cat >"$tmp/bin/wine" <<'STUB'
#!/bin/sh
echo "[  PASSED  ] 1 test."
case "$STUB_END" in
*mark*) echo "$MORVATIL_TEARDOWN_MARK" >&2 ;;
esac
case "$STUB_END" in
*exit0*) exit 0 ;;
esac
kill -SEGV $$
STUB
printf '#!/bin/sh\nexit 0\n' >"$tmp/bin/wineserver"
chmod +x "$tmp/bin/wine" "$tmp/bin/wineserver"
for c in "mark,segv pass" "segv fail" "mark,exit0 pass" "exit0 fail"; do
    set -- $c
    STUB_END=$1 PATH="$tmp/bin:$PATH" MORVATIL_WINEPREFIX="$tmp/prefix" MORVATIL_KEEP_DISPLAY=1 \
        "$winerun" --build "$tmp" prog.exe --gtest_filter=Any.Test >"$tmp/out" 2>&1
    rc=$?
    expect "the end after PASSED: [$1]" "$2" $rc "$tmp/out"
done

echo "$failures failed"
[ $failures -eq 0 ]
