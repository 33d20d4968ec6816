#!/usr/bin/env bash
# Writes the seeds of fuzz_ntfs_plain_grow into OUT: make_ntfs_seeds.sh's
# volumes as they are (a grow plans a larger log for them, so the plain
# grow steps aside) and four times as large (8 and 16 MiB, whose log a
# grow keeps), each with options bytes that add 1, 512 and 4096 sectors.
#   make_ntfs_plain_grow_seeds.sh OUT
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
out=$1
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for scale in 1 4; do NTFS_SEEDS_SCALE=$scale "$here/make_ntfs_seeds.sh" "$work/times-$scale"; done
python3 - "$work" "$out" <<'PY'
import os, sys
work, out = sys.argv[1], sys.argv[2]
for folder in sorted(os.listdir(work)):
    for name in sorted(os.listdir(os.path.join(work, folder))):
        data = bytearray(open(os.path.join(work, folder, name), "rb").read())
        for grown, bits in (("1", 0x00), ("512", 0x80), ("4096", 0xA0)):
            data[2] = (data[2] & 1) | bits
            open(os.path.join(out, name + "-" + folder + "-plus-" + grown), "wb").write(data)
PY
