#!/usr/bin/env python3
"""Checks the source paths left in a program's bytes.

    check_paths.py PROGRAM [--absent-dir DIR]... [--reported NAME]...
                           [--not-reported NAME]...

--absent-dir: no absolute path of DIR is in the program, in 8-bit or UTF-16
text, with either kind of slash.
--reported: NAME is the whole source-file text of at least one check (the
checks carry their file as NUL-terminated UTF-16 text).
--not-reported: no check carries NAME as its source-file text.
"""
import argparse
import sys


def utf16z(text):
    return text.encode("utf-16-le") + b"\0\0"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--absent-dir", action="append", default=[])
    parser.add_argument("--reported", action="append", default=[])
    parser.add_argument("--not-reported", action="append", default=[])
    args = parser.parse_args()

    with open(args.program, "rb") as f:
        data = f.read()

    faults = []
    for directory in args.absent_dir:
        directory = directory.rstrip("/")
        for form in {directory, directory.replace("/", "\\")}:
            for encoded in (form.encode(), form.encode("utf-16-le")):
                count = data.count(encoded)
                if count:
                    at = data.find(encoded)
                    faults.append("%d times %r, first at %#x: %r" % (count, form, at, data[at:at + 120]))
    for name in args.reported:
        # The whole text, not the end of a longer path.
        encoded = utf16z(name)
        at = data.find(encoded)
        while at > 0 and data[at - 2:at] in ("/".encode("utf-16-le"), "\\".encode("utf-16-le")):
            at = data.find(encoded, at + 1)
        if at < 0:
            faults.append("no check names %r" % name)
    for name in args.not_reported:
        if utf16z(name) in data:
            faults.append("a check names %r" % name)

    for fault in faults:
        print(fault)
    if faults:
        return 1
    print("%s: source paths are relative" % args.program)
    return 0


if __name__ == "__main__":
    sys.exit(main())
