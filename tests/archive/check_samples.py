#!/usr/bin/env python3
"""Checks the sample archives with Debian's 7z, a reader independent of ours.

For each <case>.expect in the samples directory, <case>.7z must pass `7z t`
and `7z l -slt` must list exactly the expected items: files under their bare
names with the size and CRC of their source, directories as folders, and no
data for "nodata" items. Every item with data must use the handler's default
method, LZMA2.
"""
import collections
import os
import subprocess
import sys
import zlib


def run(args):
    env = dict(os.environ, LC_ALL="C.UTF-8")
    return subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, env=env, timeout=120)


def listing(sevenzip, archive):
    out = run([sevenzip, "l", "-slt", "-sccUTF-8", archive])
    if out.returncode != 0:
        raise AssertionError(f"7z l failed ({out.returncode}): {out.stderr.decode(errors='replace')}")
    text = out.stdout.decode("utf-8")
    head, sep, body = text.partition("\n----------\n")
    if not sep:
        raise AssertionError("7z l printed no item list:\n" + text)
    items = []
    for block in body.strip("\n").split("\n\n"):
        fields = {}
        for line in block.splitlines():
            key, eq, value = line.partition(" = ")
            if eq:
                fields[key] = value
            elif line.endswith(" ="):
                fields[line[:-2]] = ""
        if "Path" in fields:
            items.append(fields)
    return head, items


def check(samples, sevenzip, case):
    archive = os.path.join(samples, case + ".7z")
    with open(os.path.join(samples, case + ".expect"), encoding="utf-8") as f:
        lines = [line.rstrip("\n").split("\t") for line in f if line.strip()]

    tested = run([sevenzip, "t", archive])
    if tested.returncode != 0 or b"Everything is Ok" not in tested.stdout:
        raise AssertionError("7z t: " + tested.stdout.decode(errors="replace") + tested.stderr.decode(errors="replace"))

    head, items = listing(sevenzip, archive)
    if "Type = 7z" not in head:
        raise AssertionError("not read as 7z:\n" + head)

    want = collections.Counter()
    nodata = set()
    for fields in lines:
        kind, name = fields[0], fields[1]
        if kind == "file":
            with open(os.path.join(samples, fields[2]), "rb") as src:
                content = src.read()
            crc = "%08X" % zlib.crc32(content) if content else ""
            want[(name, "-", str(len(content)), crc)] += 1
        elif kind == "dir":
            want[(name, "+", "0", "")] += 1
        elif kind == "nodata":
            nodata.add(name)
        else:
            raise AssertionError("unknown line kind " + kind)

    got = collections.Counter()
    for item in items:
        # 7z archives list a directory by its attribute "D", not by a Folder field.
        folder = item.get("Folder") or ("+" if item.get("Attributes", "").startswith("D") else "-")
        key = (item["Path"], folder, item.get("Size", "0"), item.get("CRC", ""))
        if item["Path"] in nodata:
            if key[2] != "0":
                raise AssertionError(f"{item['Path']} must hold no data, has {key[2]} bytes")
            continue
        got[key] += 1
        if key[2] != "0" and not item.get("Method", "").startswith("LZMA2"):
            raise AssertionError(f"{item['Path']}: method {item.get('Method')!r}, want the default LZMA2")
    if got != want:
        raise AssertionError(f"items differ\n want {sorted(want.items())}\n got  {sorted(got.items())}")
    return len(items)


def main():
    samples = sys.argv[1]
    sevenzip = sys.argv[2] if len(sys.argv) > 2 else "/usr/bin/7zz"
    cases = sorted(name[:-len(".expect")] for name in os.listdir(samples) if name.endswith(".expect"))
    if not cases:
        print("no samples in " + samples)
        return 1
    failed = 0
    for case in cases:
        try:
            n = check(samples, sevenzip, case)
            print(f"ok   {case}: {n} items")
        except Exception as e:  # report every case, then fail
            failed += 1
            print(f"FAIL {case}: {e}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
