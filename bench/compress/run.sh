#!/bin/sh
# LZMA-alone and gzip blobs of 64 MiB of mixed data: 32 MiB of C headers,
# 24 MiB of a real full-memory minidump (written by archivewriter_bench's
# `make`, of a process holding game-like data) and 8 MiB of random bytes.
#
# LZMA-alone: Compress (method 0) against the SDK's own reference program
# LzmaUtil (C/Util/Lzma, level 5, built for the same target), both under
# Wine; each decodes the blob Compress wrote. gzip: Compress (method 1)
# against Debian's `gzip -6` (native x86-64). Every figure is the best of
# several alternating runs, timed from here as whole processes reading and
# writing files (the Wine server is kept up meanwhile).
#   bench/compress/run.sh <build dir>
set -eu
build=$(cd "$1" && pwd)
top=$(cd "$(dirname "$0")/../.." && pwd)
winerun="$top/tools/winerun --build $build"
bin=$build/bin
work=$build/bench/compress
runs=${COMPRESS_BENCH_RUNS:-3}

. "$top/bench/common/archivebench.sh"

make_data() {
    rm -f "$work/data.tmp" "$work/dump.dmp"
    find /usr/include /usr/share/mingw-w64/include -type f -name '*.h' 2>/dev/null | LC_ALL=C sort |
        xargs cat 2>/dev/null | head -c $((32 * MiB)) > "$work/data.tmp" || true
    $winerun "$bin/archivewriter_bench.exe" make "$(winpath "$work/dump.dmp")" 24 >/dev/null
    cat "$work/dump.dmp" >> "$work/data.tmp"
    python3 -c 'import random, sys; sys.stdout.buffer.write(random.Random(2805).randbytes(8 << 20))' >> "$work/data.tmp"
    rm -f "$work/dump.dmp"
    [ "$(stat -c %s "$work/data.tmp")" -eq $((64 * MiB)) ] || {
        echo "could not make 64 MiB of input on this machine" >&2
        exit 1
    }
    mv "$work/data.tmp" "$work/data"
}

mkdir -p "$work"
[ -f "$work/data" ] || {
    echo "making the 64 MiB input (once)..."
    make_data
}
data=$work/data

now_ms() { echo $(($(date +%s%N) / 1000000)); }
# timed <variable> <command...>: runs the command (its failure ends the
# benchmark) and keeps the fewest milliseconds it has taken in <variable>.
# What it printed stays in $work/printed.
timed() {
    var=$1
    shift
    start=$(now_ms)
    "$@" > "$work/printed"
    t=$(($(now_ms) - start))
    eval "old=\${$var}"
    if [ -z "$old" ] || [ "$t" -lt "$old" ]; then eval "$var=$t"; fi
}
# fewest <variable>: keeps the call's own milliseconds that compress_bench
# printed last, when fewer than what <variable> holds.
fewest() {
    t=$(tr -d '\r' < "$work/printed" | sed -n 's/^call_seconds=//p' | awk '{ printf "%d", $1 * 1000 }')
    eval "old=\${$1}"
    if [ -z "$old" ] || [ "$t" -lt "$old" ]; then eval "$1=$t"; fi
}
same() { cmp -s "$1" "$2" || { echo "$3: the decoded data differs from the input" >&2; exit 1; }; }

ours() { $winerun "$bin/compress_bench.exe" "$@"; }
lzmautil() { $winerun "$bin/LzmaUtil.exe" "$@"; }
gzip6() { gzip -6 -n -c "$1" > "$2"; }
gunzip_to() { gzip -d -c "$1" > "$2"; }

hold_wine_server "$work/hold" "$bin/compress_bench.exe" 'rm -f "$work/printed" "$work"/*.out "$work"/*.lzma "$work"/*.gz'

w() { winpath "$work/$1"; }
ref_e= our_e= ref_d= our_d= our_d_call= gz_e= gz_ours_e= gz_d= gz_ours_d=
i=0
while [ $i -lt "$runs" ]; do
    timed ref_e lzmautil e "$(w data)" "$(w ref.lzma)"
    timed our_e ours e 0 "$(w data)" "$(w ours.lzma)"
    timed gz_e gzip6 "$data" "$work/ref.gz"
    timed gz_ours_e ours e 1 "$(w data)" "$(w ours.gz)"
    i=$((i + 1))
done
# Decoding takes a second, so it runs more often to see past the noise.
i=0
while [ $i -lt $((runs * 2 + 1)) ]; do
    timed ref_d lzmautil d "$(w ours.lzma)" "$(w ref.out)"
    timed our_d ours d "$(w ours.lzma)" "$(w ours.out)"
    fewest our_d_call
    [ $i -eq 0 ] && { same "$data" "$work/ref.out" "LzmaUtil d"; same "$data" "$work/ours.out" "Decompress (LZMA-alone)"; }
    timed gz_d gunzip_to "$work/ours.gz" "$work/ref.out"
    timed gz_ours_d ours d "$(w ours.gz)" "$(w ours.out)"
    [ $i -eq 0 ] && { same "$data" "$work/ref.out" "gzip -d"; same "$data" "$work/ours.out" "Decompress (gzip)"; }
    rm -f "$work"/*.out
    i=$((i + 1))
done

ref_size=$(stat -c %s "$work/ref.lzma")
our_size=$(stat -c %s "$work/ours.lzma")
gz_size=$(stat -c %s "$work/ref.gz")
gz_ours_size=$(stat -c %s "$work/ours.gz")
dict() { od -An -tu4 -j1 -N4 "$1" | awk '{ printf "%d MiB", $1 / 1048576 }'; }
speed() { awk -v ms="$1" 'BEGIN { printf "%.1f MiB/s", 64 * 1000 / ms }'; }

echo "input: 64 MiB (32 MiB of C headers, 24 MiB of a full-memory minidump, 8 MiB of random bytes), best of $runs runs (decoding: $((runs * 2 + 1)))"
echo "LZMA-alone:"
echo "  reference LzmaUtil e (level 5, dictionary $(dict "$work/ref.lzma")): $ref_e ms, $ref_size bytes"
echo "  Compress, method 0   (dictionary $(dict "$work/ours.lzma")):        $our_e ms, $our_size bytes"
echo "  decoding Compress's blob: LzmaUtil d $ref_d ms ($(speed "$ref_d")), Decompress $our_d ms ($(speed "$our_d")), of which the call itself $our_d_call ms"
echo "gzip:"
echo "  reference gzip -6 (native x86-64): $gz_e ms ($(speed "$gz_e")), $gz_size bytes; gzip -d $gz_d ms ($(speed "$gz_d"))"
echo "  Compress, method 1 (i686 under Wine): $gz_ours_e ms ($(speed "$gz_ours_e")), $gz_ours_size bytes; Decompress $gz_ours_d ms ($(speed "$gz_ours_d"))"
echo "note: all times are whole processes that read and write files; Wine's process start is in ours and LzmaUtil's alike"
awk -v rs="$ref_size" -v os="$our_size" -v re="$ref_e" -v oe="$our_e" -v rd="$ref_d" -v od="$our_d" \
    -v gs="$gz_size" -v ogs="$gz_ours_size" 'BEGIN {
    printf "size_ratio=%.3f target<=1.01\n", os / rs
    printf "time_ratio=%.3f target<=1.05\n", oe / re
    printf "gzip_size_ratio=%.4f target=0.99..1.01\n", ogs / gs
    printf "ratio=%.2f target>=0.95 size_ratio=%.3f size_target<=1.01 time_ratio=%.3f time_target<=1.05 gzip_size_ratio=%.4f gzip_size_target=0.99..1.01\n", rd / od, os / rs, oe / re, ogs / gs
}'
