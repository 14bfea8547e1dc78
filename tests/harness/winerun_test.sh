#!/bin/sh
# What tools/winerun makes of a test program's end.
#   winerun_test.sh BUILD_DIR TEARDOWNCRASH_EXE SKIPS_EXE [CTEST]
# With Wine: a program whose tests passed and whose shutdown then crashes
# fails; the same program shutting down cleanly passes. A program that ran
# no test, or skipped one, fails, and so does the ctest run of such a test
# case as GoogleTest's discovery registers it; test discovery's listing
# passes. With a stand-in for wine that prints what a passing test program
# would and then ends with exit code 0 or dies of SIGSEGV: either passes
# only after the program's own word that its shutdown was over, and only
# when the program ran a test.
set -u
build=$1
exe=$2
skips=$3
ctest=${4:-ctest}
top=$(cd "$(dirname "$0")/../.." && pwd)
winerun=$top/tools/winerun
failures=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

expect() {  # expect NAME WANT(pass|fail) RC OUTPUT-FILE
    if { [ "$2" = pass ] && [ "$3" -eq 0 ]; } || { [ "$2" = fail ] && [ "$3" -ne 0 ]; }; then
        echo "ok: $1 (exit $3)"
    else
        echo "FAILED: $1: want $2, got exit $3; the run printed:"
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

# Filters as ctest gives them, one test case each; "*" is GoogleTest's.
while read -r filter want what; do
    "$winerun" --build "$build" "$skips" "--gtest_filter=$filter" >"$tmp/out" 2>&1
    expect "$what ($filter)" "$want" $? "$tmp/out"
done <<CASES
NoSuch.Test fail a filter that matches no test
Skips.SkipsItself fail a test that skips itself
Skips.* fail a skipped test beside one that passes
Skips.Passes pass the test that passes
CASES

# GoogleTest's discovery has ctest take a test case whose output shows a
# skip as skipped, whatever its exit code: the run must fail all the same.
mkdir "$tmp/ctest"
for c in "skips Skips.SkipsItself" "runs_nothing NoSuch.Test"; do
    set -- $c
    echo "add_test([==[$1]==] [==[$winerun]==] --build [==[$build]==] [==[$skips]==] [==[--gtest_filter=$2]==])"
    echo "set_tests_properties([==[$1]==] PROPERTIES SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==])"
done >"$tmp/ctest/CTestTestfile.cmake"
(cd "$tmp/ctest" && "$ctest") >"$tmp/out" 2>&1
rc=$?
for name in skips runs_nothing; do
    if grep -Eq "Test +#[0-9]+: $name \.+\*+Failed" "$tmp/out"; then
        echo "ok: ctest takes the test case that $name as failed"
    else
        echo "FAILED: ctest did not take the test case that $name as failed; it printed:"
        cat "$tmp/out"
        failures=$((failures + 1))
    fi
done
expect "the ctest run" fail $rc "$tmp/out"

# Test discovery lists the test cases through winerun, with no filter.
"$winerun" --build "$build" "$skips" --gtest_list_tests >"$tmp/out" 2>&1
rc=$?
expect "test discovery's listing" pass $rc "$tmp/out"
if ! tr -d '\r' <"$tmp/out" | grep -qx '  SkipsItself'; then
    echo "FAILED: the listing does not name the test cases:"
    cat "$tmp/out"
    failures=$((failures + 1))
fi

# The stand-ins: a prefix that is ready, no display, a wine that plays a
# test program's end and a wineserver that does nothing.
mkdir -p "$tmp/bin" "$tmp/prefix"
touch "$tmp/prefix/.morvatil-ready-2"
cat >"$tmp/bin/wine" <<'STUB'
#!/bin/sh
echo "[  PASSED  ] $STUB_RAN."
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
for c in "mark,segv 1 pass" "segv 1 fail" "mark,exit0 1 pass" "exit0 1 fail" "mark,segv 0 fail" "mark,exit0 0 fail"; do
    set -- $c
    ran="$2 test"
    [ "$2" = 1 ] || ran="$2 tests"
    STUB_END=$1 STUB_RAN=$ran PATH="$tmp/bin:$PATH" MORVATIL_WINEPREFIX="$tmp/prefix" MORVATIL_KEEP_DISPLAY=1 \
        "$winerun" --build "$tmp" prog.exe --gtest_filter=Any.Test >"$tmp/out" 2>&1
    rc=$?
    expect "the end after PASSED for $ran: [$1]" "$3" $rc "$tmp/out"
done

echo "$failures failed"
[ $failures -eq 0 ]
