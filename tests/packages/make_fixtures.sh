#!/bin/sh
# Makes the packages that the package tests read, with Debian's 7-Zip (7zz),
# an archiver independent of our reader. $1: the fixture directory, made
# afresh. The contents written here are known to the tests.
set -eu
out=$1
rm -rf "$out"
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# pack <archive> <switches and files...>, run inside the current directory.
pack() {
    archive=$1
    shift
    7zz a -bso0 -bsp0 "$out/$archive" "$@" >/dev/null
}

cd "$work"

# One solid block of files under directories, an empty file and a root file.
mkdir -p tree/data/maps tree/data/empty
printf 'alpha\n' > tree/data/maps/a.txt
printf 'bravo\n' > tree/data/maps/b.txt
printf 'charlie\n' > tree/data/maps/c.txt
printf 'other\n' > tree/data/Other.TXT
: > tree/data/none.dat
printf 'root file\n' > tree/root.txt
(cd tree && pack tree.7z data root.txt)
# The same with its header in the clear rather than packed.
(cd tree && pack tree-plain.7z -mhc=off data root.txt)

# A second package: a directory of its own and one beside the first's.
mkdir -p second/data/extra second/data/maps/deep
printf 'delta\n' > second/data/extra/d.txt
printf 'echo\n' > second/data/extra/e.txt
printf 'foxtrot\n' > second/data/maps/deep/f.txt
(cd second && pack second.7z data)

# Anti-items: an update of a base that deletes a file and a directory and
# adds a file. u-switches: q3 makes an anti-item of what the disk lost, r2
# packs what it gained, z0 leaves out what is unchanged.
update() {
    archive=$1
    shift
    (cd base && 7zz u -bso0 -bsp0 ../base.7z -u- "-up0q3r2x2y2z0w2!$out/$archive" "$@" >/dev/null)
}
mkdir -p base/gonedir
printf 'kept\n' > base/keep.txt
printf 'gone\n' > base/gone.txt
printf 'x\n' > base/gonedir/x.txt
(cd base && 7zz a -bso0 -bsp0 ../base.7z . >/dev/null)
rm -r base/gone.txt base/gonedir
printf 'new\n' > base/new.txt
update anti.7z
update anti-plain.7z -mhc=off
# Nothing but anti-items.
rm base/new.txt base/keep.txt
update antionly.7z

printf 'This is a text file, not a 7z archive.\n' > "$out/notarchive.7z"

# One solid block of 60 text files, packed by each method, with one byte of
# its packed data flipped at a given share of it; beside each, the names that
# Debian's 7-Zip finds bad in it (.bad), and the files as they were.
mkdir -p block
awk 'BEGIN {
    for (f = 1; f <= 60; ++f) {
        name = sprintf("block/f%02d.txt", f)
        for (l = 0; l < 40 + f; ++l)
            printf "file %d line %d: %d %s\n", f, l, (f * 7919 + l * 104729) % 100003,
                substr("the quick brown fox jumps over the lazy dog", 1 + (l * f) % 30) > name
        close(name)
    }
}'
mkdir -p "$out/originals"
cp -r block "$out/originals/"
# damage <archive> <percent>: flips a bit of the packed byte that far in.
damage() {
    packed=$(od -An -tu8 -j12 -N8 "$1" | tr -d ' ')
    at=$((32 + packed * $2 / 100))
    byte=$(od -An -tu1 -j"$at" -N1 "$1" | tr -d ' ')
    printf "$(printf '\\%03o' $((byte ^ 0x20)))" | dd of="$1" bs=1 seek="$at" conv=notrunc 2>/dev/null
}
for damaged in LZMA2:60 LZMA:60 PPMd:60 BCJ:60 LZMA2:5 LZMA2:95; do
    method=${damaged%:*}
    percent=${damaged#*:}
    archive=damaged-$method-$percent.7z
    case $method in
    BCJ) pack "$archive" -m0=LZMA -mf=BCJ -ms=on block ;;
    *) pack "$archive" "-m0=$method" -mf=off -ms=on block ;;
    esac
    damage "$out/$archive" "$percent"
    7zz t "$out/$archive" 2>&1 >/dev/null | sed -n 's/^ERROR: .* : //p' > "$out/$archive.bad"
done
