#!/bin/sh
# Makes the update archive that the update tests install, with Debian's 7-Zip
# (7zz). $1: the fixture directory, made afresh. The contents written here are
# known to the tests.
set -eu
out=$1
rm -rf "$out"
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cd "$work"
mkdir data
printf 'a from the update\n' > a.txt
printf 'new in the update\n' > new.txt
printf 'inner from the update\n' > data/inner.txt
7zz a -bso0 -bsp0 "$out/update.7z" a.txt new.txt data/inner.txt >/dev/null
