#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# npsort.py: the NumPy row of the benchmark, the sort a data engineer would
# write instead of using tolbrike: the file read into one array of records,
# the key bytes of every record gathered into one byte string (a descending
# key's bytes complemented, so that one ascending order serves every key),
# a stable argsort of those strings, and the records written in that order.
#
# usage: npsort.py INPUT OUTPUT LENGTH [-A<pos>,<len> | -D<pos>,<len>]...
# With no key the whole record is the key, as in tolbrike.
import sys

import numpy as np


def main(argv):
    if len(argv) < 4:
        sys.exit("usage: npsort.py INPUT OUTPUT LENGTH [-A<pos>,<len> | -D<pos>,<len>]...")
    source, target, length = argv[1], argv[2], int(argv[3])
    keys = []
    for arg in argv[4:]:
        if arg[:2] not in ("-A", "-D"):
            sys.exit("npsort.py: a key is -A<pos>,<len> or -D<pos>,<len>, not " + arg)
        pos, size = (int(x) for x in arg[2:].split(","))
        keys.append((pos, size, arg[1] == "D"))
    if not keys:
        keys = [(0, length, False)]
    records = np.fromfile(source, dtype=np.uint8).reshape(-1, length)
    parts = [255 - records[:, p:p + n] if down else records[:, p:p + n] for p, n, down in keys]
    key = np.ascontiguousarray(parts[0] if len(parts) == 1 else np.concatenate(parts, axis=1))
    order = np.argsort(key.view(f"S{key.shape[1]}").ravel(), kind="stable")
    records[order].tofile(target)


if __name__ == "__main__":
    main(sys.argv)
