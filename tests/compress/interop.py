#!/usr/bin/env python3
"""Blobs shared with Debian's xz and gzip, coders independent of ours.

  interop.py make <dir>   writes the inputs and the tools' blobs of them
  interop.py check <dir>  has the tools decode the blobs our Compress wrote

<dir>/inputs.list names the inputs (one a line); <dir>/tools.list pairs each
tool blob with its input ("<blob>\t<input>"). compress_interop_test reads the
tool blobs and writes ours as <dir>/ours/<input>.lzma and .gz.
"""
import os
import random
import shutil
import subprocess
import sys


def inputs():
    rng = random.Random(2805)
    words = ["player", "spawned", "level", "loading", "texture", "frame", "took", "network", "packet", "lost"]
    lines = []
    size = 0
    while size < 300000:
        line = "[%05d] %s\n" % (rng.randrange(100000), " ".join(rng.choice(words) for _ in range(rng.randrange(3, 11))))
        lines.append(line)
        size += len(line)
    return {
        "text.txt": "".join(lines).encode()[:300000],
        "random.bin": rng.randbytes(100000),
        "zeros.bin": bytes(4 << 20),
        "small.txt": b"one short line\n",
        "empty.bin": b"",
    }


# (blob name, input, command reading stdin and writing stdout); None: the
# command is given the input's path, so that gzip records its name.
TOOL_BLOBS = [
    ("text.xz-lzma", "text.txt", ["xz", "--format=lzma", "-c"]),
    ("random.xz-lzma", "random.bin", ["xz", "--format=lzma", "-c"]),
    ("zeros.xz-lzma", "zeros.bin", ["xz", "--format=lzma", "-9", "-c"]),
    ("small.xz-lzma", "small.txt", ["xz", "--format=lzma", "-c"]),
    ("empty.xz-lzma", "empty.bin", ["xz", "--format=lzma", "-c"]),
    ("text-lc1lp2pb0.xz-lzma", "text.txt", ["xz", "--format=lzma", "--lzma1=preset=1,lc=1,lp=2,pb=0", "-c"]),
    ("text.gz", "text.txt", ["gzip", "-n", "-c"]),
    ("random.gz", "random.bin", ["gzip", "-n", "-1", "-c"]),
    ("zeros.gz", "zeros.bin", ["gzip", "-n", "-9", "-c"]),
    ("small.gz", "small.txt", ["gzip", "-n", "-c"]),
    ("empty.gz", "empty.bin", ["gzip", "-n", "-c"]),
    ("text-named.gz", "text.txt", None),
]


def make(out):
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(os.path.join(out, "ours"))
    data = inputs()
    for name, content in data.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(content)
    with open(os.path.join(out, "inputs.list"), "w") as f:
        f.writelines(name + "\n" for name in data)
    for blob, source, command in TOOL_BLOBS:
        path = os.path.join(out, source)
        if command is None:
            result = subprocess.run(["gzip", "-c", path], capture_output=True, check=True, timeout=120)
        else:
            with open(path, "rb") as f:
                result = subprocess.run(command, stdin=f, capture_output=True, check=True, timeout=120)
        with open(os.path.join(out, blob), "wb") as f:
            f.write(result.stdout)
    with open(os.path.join(out, "tools.list"), "w") as f:
        f.writelines("%s\t%s\n" % (blob, source) for blob, source, _ in TOOL_BLOBS)
    print("made %d inputs and %d tool blobs in %s" % (len(data), len(TOOL_BLOBS), out))
    return 0


def check(out):
    decoders = {".lzma": ["xz", "--format=lzma", "-d", "-c"], ".gz": ["gzip", "-d", "-c"]}
    failed = checked = 0
    for name in sorted(os.listdir(os.path.join(out, "ours"))):
        base, ext = os.path.splitext(name)
        with open(os.path.join(out, base), "rb") as f:
            want = f.read()
        with open(os.path.join(out, "ours", name), "rb") as f:
            result = subprocess.run(decoders[ext], stdin=f, capture_output=True, timeout=120)
        checked += 1
        if result.returncode != 0:
            failed += 1
            print("FAIL %s: %s exited %d: %s" % (name, decoders[ext][0], result.returncode, result.stderr.decode(errors="replace")))
        elif result.stdout != want:
            failed += 1
            print("FAIL %s: decoded to %d bytes that differ from the %d of %s" % (name, len(result.stdout), len(want), base))
        else:
            print("ok   %s: %d bytes" % (name, len(want)))
    if checked == 0:
        print("no blobs of ours in " + out)
        return 1
    return 1 if failed else 0


if __name__ == "__main__":
    command, directory = sys.argv[1], sys.argv[2]
    sys.exit(make(directory) if command == "make" else check(directory))
