"""Writes the served inputs of bench/run into a site directory:
  make_data.py files SITE PREFIX COUNT SIZE LIST    COUNT random files of SIZE bytes, SITE/PREFIX/file_NNNN.dat,
                                                    and LIST, one "sha256 size PREFIX/file_NNNN.dat" line each
  make_data.py big SITE NAME SIZE LIST              one random file of SIZE bytes and its LIST line
  make_data.py manifest PATH COUNT                  a gzip -6 manifest of COUNT entries (64-hex hash, size,
                                                    bin/file_NNNNNN.dat)
"""
import gzip
import hashlib
import os
import random
import sys


def write_list(path, lines):
    with open(path, "w") as f:
        f.write("".join(line + "\n" for line in lines))


mode = sys.argv[1]
if mode == "files":
    site, prefix, count, size, listing = sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
    os.makedirs(os.path.join(site, prefix), exist_ok=True)
    lines = []
    for i in range(count):
        name = "%s/file_%04d.dat" % (prefix, i)
        data = os.urandom(size)
        with open(os.path.join(site, name), "wb") as f:
            f.write(data)
        lines.append("%s %d %s" % (hashlib.sha256(data).hexdigest(), size, name))
    write_list(listing, lines)
elif mode == "big":
    site, name, size, listing = sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
    path = os.path.join(site, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    digest = hashlib.sha256()
    block = 1 << 20
    with open(path, "wb") as f:
        left = size
        while left > 0:
            data = os.urandom(min(block, left))
            digest.update(data)
            f.write(data)
            left -= len(data)
    write_list(listing, ["%s %d %s" % (digest.hexdigest(), size, name)])
elif mode == "manifest":
    path, count = sys.argv[2], int(sys.argv[3])
    rng = random.Random(12)
    lines = []
    for i in range(count):
        digest = hashlib.sha256(b"entry %d" % i).hexdigest()
        lines.append("%s %d bin/file_%06d.dat\n" % (digest, rng.randrange(1000, 50000000), i))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(gzip.compress("".join(lines).encode(), 6))
else:
    sys.exit("make_data.py: unknown mode " + mode)
