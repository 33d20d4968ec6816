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

# name, options byte, HFS+ block size
seed() {
  local name=$1 options=$2 block=$3
  xorriso -as mkisofs -hfsplus -hfsplus-block-size "$block" -V SEED -o "$work/$name.iso" "$work/tree" 2>/dev/null
  python3 - "$work/$name.iso" "$out/$name" "$options" <<'PY'
import struct, sys
image, seed, options = sys.argv[1], sys.argv[2], int(sys.argv[3])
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
