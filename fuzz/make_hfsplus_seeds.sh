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
# xorriso's software lock (the driver target changes those) or "journaled"
# for one with a journal holding pending transactions
seed() {
  local name=$1 options=$2 block=$3 unlocked=${4:-}
  xorriso -as mkisofs -hfsplus -hfsplus-block-size "$block" -V SEED -o "$work/$name.iso" "$work/tree" 2>/dev/null
  python3 - "$work/$name.iso" "$out/$name" "$options" "$unlocked" <<'PY'
import struct, sys
image, seed, options, mode = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
unlocked = mode == "unlocked"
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
if mode == "journaled":
    # An info block and an 8 MiB journal behind the old end, the alternate
    # header at the new end, and two pending transactions: a newer volume
    # header with the catalog's root node (block checksums on), then the
    # allocation file's first block (off). Little-endian journal, 512-byte
    # sectors.
    def be32(b, at): return struct.unpack(">I", b[at:at + 4])[0]
    def jsum(b):
        s = 0
        for byte in b:
            s = ((s << 8) ^ (s + byte)) & 0xFFFFFFFF
        return ~s & 0xFFFFFFFF
    volume = bytearray(volume)
    block_size = be32(volume, 1024 + 40)
    info_block = (len(volume) + block_size - 1) // block_size
    journal_at, journal_size, sector = (info_block + 1) * block_size, 8 << 20, 512
    grown = journal_at + journal_size + (1 << 20)
    volume += bytes(grown - len(volume))
    header = volume[1024:1536]
    header[4:8] = struct.pack(">I", be32(header, 4) | 0x2000)
    header[12:16] = struct.pack(">I", info_block)
    header[44:48] = struct.pack(">I", grown // block_size)
    volume[1024:1536] = header
    volume[grown - 1024:grown - 512] = header
    info = info_block * block_size
    volume[info:info + 52] = struct.pack(">I32xQQ", 1, journal_at, journal_size)
    catalog_start = be32(header, 272 + 16) * block_size
    node_size = struct.unpack(">H", volume[catalog_start + 32:catalog_start + 34])[0]
    root_at = catalog_start + be32(volume, catalog_start + 16) * node_size
    newer = bytearray(header)
    newer[20:24] = struct.pack(">I", be32(header, 20) + 1)
    bitmap_at = be32(header, 112 + 16) * block_size
    transactions = [([(2, bytes(newer)), (root_at // sector, bytes(volume[root_at:root_at + node_size]))], True),
                    ([(bitmap_at // sector, bytes(volume[bitmap_at:bitmap_at + block_size]))], False)]
    blhdr, end = 4096, sector
    for blocks, checked in transactions:
        listing = bytearray(blhdr)
        used = blhdr + sum(len(d) for _, d in blocks)
        listing[0:16] = struct.pack("<HHIII", len(blocks) + 1, len(blocks) + 1, used, 0, 1 if checked else 0)
        for i, (first, data) in enumerate(blocks):
            listing[32 + 16 * i:48 + 16 * i] = struct.pack("<QII", first, len(data), jsum(data) if checked else 0)
        listing[8:12] = struct.pack("<I", jsum(listing[:32]))
        at = journal_at + end
        volume[at:at + blhdr] = listing
        at += blhdr
        for _, data in blocks:
            volume[at:at + len(data)] = data
            at += len(data)
        end = at - journal_at
    jhdr = bytearray(struct.pack("<IIQQQIII", 0x4A4E4C78, 0x12345678, sector, end, journal_size, blhdr, 0, sector))
    jhdr[36:40] = struct.pack("<I", jsum(jhdr))
    volume[journal_at:journal_at + 44] = jhdr
    if len(volume) // 512 - 8 > 0xFFFF:
        sys.exit("the journaled volume is too big for a seed")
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
seed journaled2048 0 2048 journaled
seed journaled2048changes 2 2048 journaled
