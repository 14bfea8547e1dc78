# Shell pieces of the benchmarks that time programs reading 7z archives under
# Wine; sourced by their run.sh after it has set $build, $top and $winerun.
#
# The update they read: 200 MiB of binaries and headers of this machine, cut
# into many small files and a few large ones, and one large file of random
# bytes, packed solid and non-solid by Debian's 7-Zip. Made once into
# $update: data/, solid.7z, nonsolid.7z.
update=$build/bench/update
MiB=1048576

winpath() { printf 'Z:%s' "$1" | tr / '\\'; }

make_update_data() {
    data=$update/data
    rm -rf "$data" "$data.tmp"
    mkdir -p "$data.tmp/small/bin" "$data.tmp/small/text" "$data.tmp/large"
    blobs=$update/blobs
    mkdir -p "$blobs"
    find /usr/lib -type f -size +64k 2>/dev/null | LC_ALL=C sort | xargs cat 2>/dev/null |
        head -c $((110 * MiB)) > "$blobs/bin" || true
    find /usr/include /usr/share/mingw-w64/include -type f -name '*.h' 2>/dev/null | LC_ALL=C sort |
        xargs cat 2>/dev/null | head -c $((70 * MiB)) > "$blobs/text" || true
    [ "$(stat -c %s "$blobs/bin")" -eq $((110 * MiB)) ] && [ "$(stat -c %s "$blobs/text")" -eq $((70 * MiB)) ] || {
        echo "not enough input data on this machine" >&2
        exit 1
    }
    head -c $((60 * MiB)) "$blobs/bin" | split -b 16k -a 4 - "$data.tmp/small/bin/f"
    tail -c +$((60 * MiB + 1)) "$blobs/bin" > "$data.tmp/large/program.bin"
    head -c $((30 * MiB)) "$blobs/text" | split -b 6k -a 4 - "$data.tmp/small/text/t"
    tail -c +$((30 * MiB + 1)) "$blobs/text" > "$data.tmp/large/headers.txt"
    head -c $((20 * MiB)) /dev/urandom > "$data.tmp/large/random.bin"
    rm -rf "$blobs"
    mv "$data.tmp" "$data"
}

# File items only: the update archive holds no directory items.
make_update_archive() {
    name=$1
    shift
    rm -f "$update/$name"
    (cd "$update/data" && find small large -type f | LC_ALL=C sort > "$update/list" &&
        7zz a -bso0 -bsp0 "$@" "$update/$name.tmp" @"$update/list" >/dev/null)
    mv "$update/$name.tmp" "$update/$name"
}

# Makes the update once; of benchmarks that ask at the same time, one makes it.
ensure_update() {
    mkdir -p "$update"
    (
        flock 9
        [ -f "$update/solid.7z" ] && [ -f "$update/nonsolid.7z" ] && [ -d "$update/data" ] || {
            echo "making the 200 MiB update and its archives (once)..."
            make_update_data
            make_update_archive solid.7z -ms=on
            make_update_archive nonsolid.7z -ms=off
        }
    ) 9>"$update/.lock"
}

# The largest block's unpacked size plus the dictionary of the archive's method.
memory_bound() {
    7zz l -slt "$1" | awk '
        /^Method = / { if (match($0, /LZMA2?:[0-9]+[kmg]?/)) {
            v = substr($0, RSTART, RLENGTH); sub(/.*:/, "", v)
            u = substr(v, length(v)); n = v + 0
            if (u == "k") d = n * 1024; else if (u == "m") d = n * 1048576
            else if (u == "g") d = n * 1073741824; else d = 2 ^ n
            if (d > dict) dict = d } }
        /^Size = / { size = $3 }
        /^Block = / { block[$3] += size; if (block[$3] > max) max = block[$3] }
        END { printf "%d %d\n", max, dict }'
}

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# run_timed <stat file> <directory> <command...>: runs in the directory, made
# afresh and empty; prints the milliseconds taken, leaves "<peak KiB>" in the
# stat file.
run_timed() {
    rm -rf "$2"
    mkdir -p "$2"
    time_in "$@"
}

# time_in <stat file> <directory> <command...>: as run_timed, in the directory
# as it is.
time_in() {
    stat=$1
    dir=$2
    shift 2
    sync
    start=$(now_ms)
    (cd "$dir" && /usr/bin/time -f '%M' -o "$stat" "$@" >/dev/null)
    end=$(now_ms)
    echo $((end - start))
}

# hold_wine_server <fifo> <program.exe> [<cleanup>]: one Wine process of the
# program (started with --hold) waits through all runs, so that none of them
# starts the Wine server; it ends when the benchmark exits, and then the
# shell command <cleanup> runs.
hold_wine_server() {
    rm -f "$1"
    mkfifo "$1"
    $winerun "$2" --hold < "$1" >/dev/null 2>&1 &
    holder=$!
    hold_fifo=$1
    hold_cleanup=${3:-:}
    exec 7>"$1"
    trap 'exec 7>&-; wait $holder || true; rm -f "$hold_fifo"; eval "$hold_cleanup"' EXIT
}

# best_of_runs <runs> <reference> <ours> [<check>]: runs the commands
# <reference> and <ours> (words: a function of the caller and its arguments;
# it prints the milliseconds taken and leaves the peak in $work/stat, as
# run_timed does) <runs> times each, alternating, the reference first. After
# the first run of each it calls <check> with "reference" or "ours" when one
# is given. Sets best_ref and best_ours (ms), peak_ref and peak_ours (KiB).
best_of_runs() {
    best_ref=0
    best_ours=0
    peak_ref=0
    peak_ours=0
    i=0
    while [ $i -lt "$1" ]; do
        t=$($2)
        k=$(tail -n 1 "$work/stat")
        [ $i -eq 0 ] && [ -n "${4:-}" ] && $4 reference
        [ $best_ref -eq 0 ] || [ "$t" -lt $best_ref ] && best_ref=$t
        [ "$k" -gt $peak_ref ] && peak_ref=$k

        t=$($3)
        k=$(tail -n 1 "$work/stat")
        [ $i -eq 0 ] && [ -n "${4:-}" ] && $4 ours
        [ $best_ours -eq 0 ] || [ "$t" -lt $best_ours ] && best_ours=$t
        [ "$k" -gt $peak_ours ] && peak_ours=$k
        i=$((i + 1))
    done
}

# report_runs <archive> <reference's name> <our name>: prints the archive's
# figures from best_of_runs over the idle peaks idle_ref and idle_ours (KiB),
# and the memory bound of one block plus the dictionary; sets memory_ok to
# "no" when ours went over it.
report_runs() {
    report_bound=$(memory_bound "$1")
    report_block=${report_bound% *}
    report_dict=${report_bound#* }
    bound=$((report_block + report_dict))
    over_ours=$((peak_ours * 1024 - idle_ours * 1024))
    over_ref=$((peak_ref * 1024 - idle_ref * 1024))
    [ $over_ours -le $bound ] || memory_ok=no
    echo "$(basename "$1") ($(($(stat -c %s "$1") / MiB)) MiB packed, 200 MiB unpacked):"
    printf '  %-25s best %s ms, %s MiB/s, peak %s MiB over idle\n' \
        "$2:" "$best_ref" "$(awk "BEGIN { printf \"%.1f\", 200 * 1000 / $best_ref }")" $((over_ref / MiB)) \
        "$3:" "$best_ours" "$(awk "BEGIN { printf \"%.1f\", 200 * 1000 / $best_ours }")" $((over_ours / MiB))
    echo "  memory bound (largest block $((report_block / MiB)) MiB + dictionary $((report_dict / MiB)) MiB): $((bound / MiB)) MiB"
}
