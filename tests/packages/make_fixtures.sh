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
