#!/usr/bin/env python3
"""Generates the benchmark's data trees.

  make_tree.py files ROOT FILES DIRS MIN MAX   FILES files of MIN..MAX bytes in DIRS folders
  make_tree.py dirs ROOT DIRS                  about DIRS empty directories, three levels deep

Contents are slices of one random block, so files differ and do not compress,
and the same arguments give the same tree (the generator is seeded).
"""
import os
import random
import sys


def files(root, count, dirs, low, high):
    rng = random.Random(1)
    block = os.urandom(high + 65536)
    top = max(1, int(dirs ** 0.5))
    for i in range(count):
        d = i % dirs
        folder = os.path.join(root, f"t{d % top:03d}", f"d{d:05d}")
        if i < dirs:
            os.makedirs(folder, exist_ok=True)
        size = rng.randint(low, high)
        start = rng.randint(0, 65535)
        with open(os.path.join(folder, f"f{i:07d}.bin"), "wb") as f:
            f.write(block[start:start + size])


def directories(root, count):
    # 20 at the top, 50 below each, the rest spread below those.
    top, middle = 20, 50
    leaves = max(1, round((count - 1 - top - top * middle) / (top * middle)))
    for a in range(top):
        for b in range(middle):
            for c in range(leaves):
                os.makedirs(os.path.join(root, f"a{a:02d}", f"b{b:02d}", f"c{c:03d}"), exist_ok=True)


def main(argv):
    if len(argv) >= 7 and argv[1] == "files":
        files(argv[2], int(argv[3]), int(argv[4]), int(argv[5]), int(argv[6]))
    elif len(argv) >= 4 and argv[1] == "dirs":
        directories(argv[2], int(argv[3]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
