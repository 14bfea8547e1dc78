#!/bin/sh
# Makes the archives that the extraction tests read, with Debian's 7-Zip
# (7zz), an archiver independent of our reader. $1: the fixture directory,
# made afresh. The contents written here are known to the tests.
set -eu
out=$1
rm -rf "$out"
mkdir -p "$out"
work=$(mktemp -d)
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT

# pack <archive> <switches and files...>, run inside the work directory.
pack() {
    archive=$1
    shift
    7zz a -bso0 -bsp0 "$out/$archive" "$@" >/dev/null
}

cd "$work"

mkdir -p a/b
printf 'hello\n' > a/b/c.txt
printf 'world\n' > d.txt
pack tree.7z a/b/c.txt d.txt

mkdir emptydir
pack dir.7z emptydir d.txt

: > empty.txt
printf 'full\n' > full.txt
pack empty.7z empty.txt full.txt

printf 'read only\n' > ro.txt
chmod 444 ro.txt
printf 'read write\n' > rw.txt
pack attrib.7z ro.txt rw.txt

printf 'first\n' > first.txt
printf 'new content\n' > held.txt
printf 'last\n' > last.txt
pack held.7z first.txt held.txt last.txt

# Many small files in one solid block: small file <n> repeated n % 13 + 1 times.
mkdir many
n=0
while [ $n -lt 300 ]; do
    name=$(printf 'many/f%03d.txt' $n)
    i=0
    while [ $i -le $((n % 13)) ]; do
        printf 'small file %d\n' $n
        i=$((i + 1))
    done > "$name"
    n=$((n + 1))
done
pack many.7z -ms=on many/*

printf 'This is a text file, not a 7z archive.\n' > "$out/notarchive.7z"

# A destination where one item's file is the full device: writing it fails
# with "no space left", as on a full disk.
printf 'before\n' > 1-before.txt
head -c 100000 /dev/zero | tr '\0' 'x' > 2-full
printf 'after\n' > 3-after.txt
pack devfull.7z 1-before.txt 2-full 3-after.txt
mkdir "$out/devfull"
ln -s /dev/full "$out/devfull/2-full"
