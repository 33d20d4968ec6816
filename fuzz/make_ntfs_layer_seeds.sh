#!/usr/bin/env bash
# Writes the seeds of fuzz_ntfs_record into OUT (default: the committed
# folder, seeds/fuzz_ntfs_record): 2 MiB volumes made by mkntfs and filled
# by ntfscp (a file, named streams enough for an attribute list), each as
# pieces of a u16 sector number and the sector's 512 bytes, sectors all of
# 0x00 or 0xFF left out.
#   make_ntfs_layer_seeds.sh [--tiny] [OUT]
# --tiny keeps the boot sector and the MFT's first records only.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tiny=0
if [ "${1:-}" = "--tiny" ]; then
  tiny=1
  shift
fi
out=${1:-$here/seeds/fuzz_ntfs_record}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c 3000 /dev/urandom > "$work/data"
echo "stream" > "$work/small"
for cluster in 512 1024; do
  image="$work/v$cluster.img"
  truncate -s 2M "$image"
  mkntfs -F -Q -q -s 512 -c "$cluster" "$image" >/dev/null 2>&1
  ntfscp -f "$image" "$work/data" /file >/dev/null 2>&1
  for i in $(seq 1 14); do ntfscp -f -N "s$i" "$image" "$work/small" /file >/dev/null 2>&1; done
  python3 - "$image" "$out/volume-$cluster" "$tiny" <<'PY'
import struct, sys
data = open(sys.argv[1], 'rb').read()
tiny = sys.argv[3] == '1'
mft = struct.unpack('<Q', data[0x30:0x38])[0] * data[0x0D]
with open(sys.argv[2], 'wb') as out:
    for s in range(len(data) // 512):
        piece = data[s * 512:(s + 1) * 512]
        if piece == b'\0' * 512 or piece == b'\xff' * 512:
            continue
        if tiny and s != 0 and not (mft <= s < mft + 48):
            continue
        out.write(struct.pack('<H', s) + piece)
PY
done
