#!/bin/sh
# Installs, only when missing, what building and testing the helper needs:
# the mingw-w64 cross compiler, Wine (32-bit), Xvfb, zlib for mingw, the
# GoogleTest sources, CMake, Debian's 7z and the 7zip source package whose
# LZMA SDK the build compiles, and GNU time for the benchmarks' memory
# figures. Safe to run again; does nothing when all is there.
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)
srcdir="$top/build/third_party"

SUDO=
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive

need_pkgs=
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
for p in mingw-w64 g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix wine wine32:i386 xvfb xauth \
         libz-mingw-w64-dev googletest cmake make 7zip dpkg-dev xz-utils python3 time; do
    have "$p" || need_pkgs="$need_pkgs $p"
done

updated=
apt_update() { [ -n "$updated" ] || { $SUDO apt-get update -qq; updated=1; }; }

if [ -n "$need_pkgs" ]; then
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        $SUDO dpkg --add-architecture i386
    fi
    apt_update
    # shellcheck disable=SC2086
    $SUDO apt-get install -y -qq --no-install-recommends $need_pkgs
fi

# The LZMA SDK comes from Debian's 7zip source package.
if ! ls -d "$srcdir"/7zip-*/C >/dev/null 2>&1 && ! ls -d "$srcdir"/7zip/C >/dev/null 2>&1; then
    # Enable the source index for the suites the binary index already uses.
    if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && \
       ! grep -qs '^deb-src' /etc/apt/sources.list; then
        if [ -f /etc/apt/sources.list.d/debian.sources ]; then
            $SUDO sed -i 's/^Types: deb$/Types: deb deb-src/' /etc/apt/sources.list.d/debian.sources
        else
            grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' | \
                $SUDO tee /etc/apt/sources.list.d/morvatil-src.list >/dev/null
        fi
        updated=
    fi
    apt_update
    mkdir -p "$srcdir"
    tmp=$(mktemp -d "$srcdir/dl.XXXXXX")
    (cd "$tmp" && apt-get source --download-only -qq 7zip)
    orig=$(ls "$tmp"/7zip_*.orig.tar.* | head -n 1)
    mkdir -p "$tmp/x"
    tar -xf "$orig" -C "$tmp/x"
    # The tarball holds C/, CPP/, Asm/, DOC/ either at its top or in one directory.
    if [ -d "$tmp/x/C" ]; then
        mv "$tmp/x" "$srcdir/7zip"
    else
        mv "$tmp/x"/* "$srcdir/7zip"
    fi
    rm -rf "$tmp"
fi
echo "bootstrap: all dependencies present"
