#!/bin/sh
# Makes the update archives that the update tests install, with Debian's
# 7-Zip (7zz): $1/update.7z, from the files it writes under $1/src;
# $1/update-ro.7z, the same with a read-only a.txt of other content; and
# $1/update-tree.7z, made from a folder tree. The directory is made afresh.
# The contents written here are known to the tests.
set -eu
rm -rf "$1"
mkdir -p "$1/src/data" "$1/ro/data"
cd "$1/src"
printf 'a from the update\n' > a.txt
printf 'new in the update\n' > new.txt
printf 'inner from the update\n' > data/inner.txt
7zz a -bso0 -bsp0 ../update.7z a.txt new.txt data/inner.txt >/dev/null

cd "$1/ro"
printf 'a from the update, read-only\n' > a.txt
chmod 444 a.txt
cp ../src/new.txt new.txt
cp ../src/data/inner.txt data/inner.txt
7zz a -bso0 -bsp0 ../update-ro.7z a.txt new.txt data/inner.txt >/dev/null

# An update made the ordinary way from a folder tree: 7-Zip stores data and
# data/more as directory items, ahead of the files.
mkdir -p "$1/tree/data/more"
cd "$1/tree"
printf 'old.dll from the update\n' > old.dll
cp ../src/data/inner.txt data/inner.txt
printf 'deep from the update\n' > data/more/deep.txt
7zz a -bso0 -bsp0 ../update-tree.7z old.dll data >/dev/null

# An install directory whose data/inner.txt is the full device: writing it
# fails with "no space left", as on a full disk.
mkdir -p "$1/fullinstall/data"
ln -s /dev/full "$1/fullinstall/data/inner.txt"
