#!/usr/bin/env bash
# Writes the seeds of fuzz_fat_read: small volumes made by mkfs.fat and
# filled with mtools, each kept as its region size (24 bits), the options byte and
# its non-zero 512-byte pieces.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
out="$here/seeds/fuzz_fat_read"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$out"
head -c 5000 /dev/urandom > "$work/file"
echo "a file" > "$work/small"

# name, options byte, bytes, mkfs.fat options
seed() {
  local name=$1 options=$2 bytes=$3
  shift 3
  truncate -s "$bytes" "$work/$name"
  mkfs.fat "$@" "$work/$name" >/dev/null 2>&1
  mmd -i "$work/$name" ::/DIR ::/DIR/SUB
  mcopy -i "$work/$name" "$work/file" "::/DIR/A long file name.bin"
  mcopy -i "$work/$name" "$work/small" ::/SMALL.TXT
  mcopy -i "$work/$name" "$work/small" ::/DIR/SUB/NOTE.TXT
  python3 - "$work/$name" "$out/$name" "$options" <<'PY'
import struct, sys
image, seed, options = sys.argv[1], sys.argv[2], int(sys.argv[3])
data = open(image, "rb").read()
sector = 4096 if options & 2 else 512
with open(seed, "wb") as f:
    size = len(data) // sector - 8
    f.write(struct.pack("<HBB", size & 0xFFFF, size >> 16, options))
    for i in range(0, len(data), 512):
        piece = data[i:i + 512]
        if any(piece):
            f.write(struct.pack("<H", i // 512) + piece)
PY
}

seed fat12 0 1048576 -F 12 -s 1 -n SEED12
seed fat12-4096 2 4194304 -F 12 -S 4096 -s 1
seed fat16 4 8388608 -F 16 -s 1 -r 64 -n SEED16
seed fat32 1 34603008 -F 32 -s 1 -f 1 -R 8
