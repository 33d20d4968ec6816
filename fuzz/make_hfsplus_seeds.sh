#!/usr/bin/env bash
# Writes the seeds of fuzz_hfsplus_control: small HFS+ volumes made by xorriso
# (cut out of its image where the Apple partition map says), each kept as
# its region size, the options byte and its non-zero 512-byte pieces.
set -euo pipefail

out=${1:?usage: make_hfsplus_seeds.sh OUTPUT_FOLDER}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out" "$work/tree/a/b/c" "$work/tree/many" "$work/tree/private/var/vm"
echo "a file" > "$work/tree/a/b/c/file"
for i in $(seq 1 60); do echo "$i" > "$work/tree/many/f$i"; done
head -c 20000 /dev/zero | tr '\0' 'x' > "$work/tree/private/var/vm/swapfile0"
: > "$work/tree/empty"

# name, options byte, HFS+ block size, and "unlocked" for a volume without
# xorriso's software lock (the driver target changes those)
seed() {
  local name=$1 options=$2 block=$3 unlocked=${4:-}
  xorriso -as mkisofs -hfsplus -hfsplus-block-size "$block" -V SEED -o "$work/$name.iso" "$work/tree" 2>/dev/null
  python3 - "$work/$name.iso" "$out/$name" "$options" "$unlocked" <<'PY'
import struct, sys
image, seed, options, unlocked = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] == "unlocked"
data = open(image, "rb").read()
block = struct.unpack(">H", data[2:4])[0]
volume = None
for i in range(1, struct.unpack(">I", data[block + 4:block + 8])[0] + 1):
    entry = data[i * block:(i + 1) * block]
    if entry[48:57] == b"Apple_HFS":
        start, count = struct.unpack(">II", entry[8:16])
        volume = data[start * block:(start + count) * block]
if volume is None or len(volume) // 512 - 8 > 0xFFFF:
    sys.exit("no small Apple_HFS volume")
if unlocked:
    # Without the lock, and with free blocks added at the end (the old
    # alternate header's block stays taken), so changes have room.
    volume = bytearray(volume)
    header = volume[1024:1536]
    header[4:8] = struct.pack(">I", struct.unpack(">I", header[4:8])[0] & ~0x8000)
    block_size, total, free = struct.unpack(">III", header[40:52])
    grown = total + 110
    bitmap = struct.unpack(">I", header[128:132])[0] * block_size
    if (grown + 7) // 8 > struct.unpack(">I", header[124:128])[0] * block_size:
        sys.exit("the allocation file does not reach the grown volume")
    volume += bytes((grown - total) * block_size)
    for b in range(total, grown):
        volume[bitmap + b // 8] &= ~(0x80 >> (b % 8)) & 0xFF
    volume[bitmap + (grown - 1) // 8] |= 0x80 >> ((grown - 1) % 8)
    header[44:52] = struct.pack(">II", grown, free + grown - total - 1)
    header[112:120] = struct.pack(">Q", max(struct.unpack(">Q", header[112:120])[0], (grown + 7) // 8))
    volume[1024:1536] = header
    volume[len(volume) - 1024:len(volume) - 512] = header
with open(seed, "wb") as f:
    f.write(struct.pack("<HB", len(volume) // 512 - 8, options))
    for i in range(0, len(volume), 512):
        piece = volume[i:i + 512]
        if any(piece):
            f.write(struct.pack("<H", i // 512) + piece)
PY
}
seed plain512 0 512
seed plain2048 0 2048
seed swap512 2 512
seed unlocked2048 2 2048 unlocked
