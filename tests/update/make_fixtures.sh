#!/bin/sh
# Makes the update archive that the update tests install, with Debian's 7-Zip
# (7zz): $1/update.7z, from the files it writes under $1/src. The directory is
# made afresh. The contents written here are known to the tests.
set -eu
rm -rf "$1"
mkdir -p "$1/src/data"
cd "$1/src"
printf 'a from the update\n' > a.txt
printf 'new in the update\n' > new.txt
printf 'inner from the update\n' > data/inner.txt
7zz a -bso0 -bsp0 ../update.7z a.txt new.txt data/inner.txt >/dev/null
