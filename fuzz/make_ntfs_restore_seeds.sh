#!/usr/bin/env bash
# Writes the seeds of fuzz_ntfs_restore into OUT: each volume of
# make_ntfs_seeds.sh ($UpCase kept) behind its u32 length, then recorded
# streams as a backup of a file or folder gives them (attribute word,
# times, a backup stream of a descriptor, data, a named stream, sparse
# blocks and a reparse point; plain content), each as u8 kind, u8 piece
# size, u16 length and its bytes.
#   make_ntfs_restore_seeds.sh OUT
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
out=${1:?OUT}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
NTFS_SEEDS_WITH_UPCASE=1 "$here/make_ntfs_seeds.sh" "$work/volumes" >/dev/null
python3 - "$work/volumes" "$out" <<'PY'
import os, struct, sys
src, out = sys.argv[1], sys.argv[2]

def stream(sid, name, data, attrs=0):
    n = name.encode("utf-16-le")
    return struct.pack("<IIQI", sid, attrs, len(data), len(n)) + n + data

descriptor = bytes([1, 0, 4, 0x80, 20, 0, 0, 0, 32, 0, 0, 0, 0, 0, 0, 0, 44, 0, 0, 0,
                    1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0,
                    2, 0, 28, 0, 1, 0, 0, 0, 0, 0, 20, 0, 0x89, 0, 0x12, 0, 1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0])
reparse = struct.pack("<IHH", 0x8000001C, 8, 0) + bytes(range(8))
sparse = (stream(1, "", b"", 8) + stream(9, "", struct.pack("<Q", 4096) + b"s" * 600, 8)
          + stream(9, "", struct.pack("<Q", 20000), 8))

def record(kind, piece, data):
    return struct.pack("<BBH", kind, piece, len(data)) + data

times = struct.pack("<QQ", 1600000000123, 1500000000456)
files = {
    "file": [record(1, 255, struct.pack("<I", 0x21)), record(5, 7, times),
             record(2, 61, stream(3, "", descriptor) + stream(1, "", b"data " * 40)
                    + stream(4, ":side:$DATA", b"named" * 9) + stream(8, "", reparse)),
             record(4, 200, b"plain " * 30)],
    "sparse": [record(1, 4, struct.pack("<I", 0x20)), record(2, 255, sparse)],
    "folder": [record(1, 4, struct.pack("<I", 0x10)), record(5, 16, times),
               record(2, 33, stream(4, ":note:$DATA", b"n" * 10) + stream(3, "", descriptor))],
}
for volume in sorted(os.listdir(src)):
    region = open(os.path.join(src, volume), "rb").read()
    for name, records in files.items():
        with open(os.path.join(out, volume + "-" + name), "wb") as f:
            f.write(struct.pack("<I", len(region)) + region + b"".join(records))
PY
