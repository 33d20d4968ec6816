#!/usr/bin/env bash
# Writes the seeds of fuzz_ntfs_read and fuzz_ntfs_records into OUT
# (default: the committed folder, seeds/fuzz_ntfs_read, which
# fuzz_ntfs_records reads through a link): small volumes made by mkntfs and
# filled through wimapply, each kept as its region size, the options byte
# and its non-zero 512-byte pieces (a piece of 0xFF bytes as its index
# alone). The $UpCase table, which no reader looks at, is left out.
#   make_ntfs_seeds.sh [--tiny] [OUT]
# --tiny keeps only the boot sector and the first MFT records of each
# volume: a few KB each, the fallback committed for machines without the
# tools; run.sh makes the full seeds into its build folder when it can.
# NTFS_SEEDS_WITH_UPCASE=1 keeps $UpCase, which the driver's mount reads.
# NTFS_SEEDS_SCALE=N makes each volume N times as large.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tiny=0
if [ "${1:-}" = "--tiny" ]; then
  tiny=1
  shift
fi
out=${1:-$here/seeds/fuzz_ntfs_read}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/tree/dir/deeper" "$work/tree/many"
echo "a file" > "$work/tree/dir/file"
ln "$work/tree/dir/file" "$work/tree/link"
head -c 3000 /dev/urandom > "$work/tree/dir/deeper/data"
for i in $(seq 1 20); do echo "$i" > "$work/tree/many/name-of-some-length-$i"; done
wimcapture "$work/tree" "$work/tree.wim" >/dev/null

# name, options byte, bytes, sector size, cluster size
seed() {
  local name=$1 options=$2 bytes=$(( $3 * ${NTFS_SEEDS_SCALE:-1} )) sector=$4 cluster=$5
  truncate -s "$bytes" "$work/$name"
  mkntfs -F -Q -q -s "$sector" -c "$cluster" -L seed "$work/$name" 2>/dev/null
  wimapply "$work/tree.wim" "$work/$name" >/dev/null
  local upcase
  upcase=""
  [ "${NTFS_SEEDS_WITH_UPCASE:-0}" = 1 ] || upcase=$(istat "$work/$name" 10 | awk '/^Type: \$DATA/ {on=1; next} /^Type:/ {on=0} on {print}' | tr '\n' ' ')
  python3 - "$work/$name" "$out/$name" "$options" "$sector" "$cluster" "$upcase" "$tiny" <<'PY'
import struct, sys
image, seed, options, sector, cluster = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
tiny = sys.argv[7] == "1"
skip = set()
for c in sys.argv[6].split():
    first = int(c) * cluster // 512
    skip.update(range(first, first + cluster // 512))
data = open(image, "rb").read()
keep = None
if tiny:
    # The boot sector, $MFT and $Volume, with records 1 and 2 when they
    # are small.
    mft = struct.unpack_from("<Q", data, 0x30)[0] * cluster
    v = struct.unpack_from("<b", data, 0x40)[0]
    record = v * cluster if v > 0 else 1 << -v
    keep = set(range(sector // 512))
    for r in ([0, 1, 2, 3] if record <= 1024 else [0, 3]):
        keep |= set(range((mft + r * record) // 512, (mft + (r + 1) * record) // 512))
ones = b"\xff" * 512
with open(seed, "wb") as f:
    f.write(struct.pack("<HB", len(data) // sector - 64, options))
    for i in range(0, len(data), 512):
        piece = data[i:i + 512]
        if i // 512 in skip or not any(piece) or (keep is not None and i // 512 not in keep):
            continue
        if piece == ones:
            f.write(struct.pack("<H", 0x8000 | (i // 512)))
        else:
            f.write(struct.pack("<H", i // 512) + piece)
PY
}

seed ntfs-512-c512 0 2097152 512 512
seed ntfs-512-c4096 0 4194304 512 4096
seed ntfs-4096-c4096 1 4194304 4096 4096
