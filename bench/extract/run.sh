#!/bin/sh
# The update as the player waits for it, on a 200 MiB update (many small files
# and a few large ones) packed solid and non-solid by Debian's 7-Zip: the
# helper's whole -update run (the archive read through, the install
# directory's files moved into the backup, the archive moved in and
# extracted; no box is shown), against the SDK's own reference extractor
# (C/Util/7z, built for the same target) extracting the same archive. Both
# run under Wine and are timed from here, process start included (the Wine
# server is kept up), best of several alternating runs each. Peak memory is
# the largest resident size of the process over an idle run of the same
# program.
#   bench/extract/run.sh <build dir>
set -eu
build=$(cd "$1" && pwd)
top=$(cd "$(dirname "$0")/../.." && pwd)
winerun="$top/tools/winerun --build $build"
bin=$build/bin
work=$build/bench/extract
data=$build/bench/update/data
out=$work/out
install=$work/install
incoming=$work/incoming
backup=Morvatil-backup-0.1.2805.0
runs=${EXTRACT_BENCH_RUNS:-3}

. "$top/bench/common/archivebench.sh"
ensure_update
mkdir -p "$work"

# The install directory before the update: the helper, the game and a few
# files beside them, which go into the backup. The archive comes from another
# directory of the same volume, as a download does; a link to it is moved, so
# that the update's own stays.
prepare_install() {
    rm -rf "$install" "$incoming"
    mkdir -p "$install" "$incoming"
    cp "$bin/MorvatilHelper.exe" "$install/"
    cp "$work/game.exe" "$install/Morvatil.exe"
    i=0
    while [ $i -lt 20 ]; do
        printf 'setting %d\n' $i > "$install/settings$i.cfg"
        i=$((i + 1))
    done
    ln "$1" "$incoming/update.7z"
}

ours() {
    prepare_install "$1"
    # A box would wait for a player: the bound ends the benchmark instead.
    time_in "$work/stat" "$install" timeout 900 $winerun "$install/MorvatilHelper.exe" -update \
        "$(winpath "$incoming/update.7z")"
}
reference() { run_timed "$work/stat" "$out" $winerun "$bin/7zDec.exe" x "$(winpath "$1")"; }

[ -f "$work/game.exe" ] || head -c $((4 * MiB)) /dev/urandom > "$work/game.exe"

hold_wine_server "$work/hold" "$bin/extract_bench.exe"

# An idle process of each, for the memory figures. Every way out of the
# helper that ends at once shows a box, so ours is the benchmark program,
# built of the same code, failing to open an archive.
run_timed "$work/stat" "$out" $winerun "$bin/extract_bench.exe" "$(winpath "$work/none.7z")" "$(winpath "$out")\\" >/dev/null || true
idle_ours=$(tail -n 1 "$work/stat")
run_timed "$work/stat" "$out" $winerun "$bin/7zDec.exe" >/dev/null
idle_ref=$(tail -n 1 "$work/stat")

# After the first run of each, what it wrote must be the update, and the
# helper's install directory must hold besides only the backup and the archive.
same_as_data() {
    case $1 in
    reference) diff -r "$data" "$out" >/dev/null ;;
    ours) diff -r -x "$backup" -x update.7z "$data" "$install" >/dev/null &&
        [ "$(ls "$install/$backup" | wc -l)" -eq 22 ] && [ -f "$install/update.7z" ] ;;
    esac || { echo "$1 output differs from the update" >&2; exit 1; }
}

total_ours=0
total_ref=0
memory_ok=yes
for archive in solid nonsolid; do
    path=$update/$archive.7z
    best_of_runs "$runs" "reference $path" "ours $path" same_as_data
    rm -rf "$out" "$install" "$incoming"
    report_runs "$path" "reference 7zDec x" "MorvatilHelper -update"
    total_ours=$((total_ours + best_ours))
    total_ref=$((total_ref + best_ref))
done

echo "memory within one block plus the dictionary: $memory_ok"
awk "BEGIN { printf \"ratio=%.2f target>=0.95\n\", $total_ref / $total_ours }"
