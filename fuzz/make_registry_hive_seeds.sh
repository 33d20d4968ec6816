#!/usr/bin/env bash
# Writes the seeds of fuzz_registry_hive into OUT (default: the committed
# folder, seeds/fuzz_registry_hive): the smallest hive, written field by
# field, filled by hivexregedit with keys, subkey lists and values of every
# type, in a hive of minor version 3 (lf lists) and one of 5 (lh lists).
#   make_registry_hive_seeds.sh [OUT]
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
out=${1:-$here/seeds/fuzz_registry_hive}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat > "$work/fill.reg" <<'REG'
Windows Registry Editor Version 5.00

[\ControlSet001]

[\ControlSet001\Services]

[\ControlSet001\Services\dmboot]
"Start"=dword:00000004
"ImagePath"=hex(2):53,00,79,00,73,00,00,00
"DisplayName"="Boot driver"
"Group"=hex(7):61,00,00,00,62,00,00,00,00,00
"Big"=hex(b):01,02,03,04,05,06,07,08
"Blob"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b
@="default"

[\ControlSet001\Services\b]

[\ControlSet001\Services\A]

[\ControlSet001\Services\Ωmega]
"x"=dword:00000001

[\Select]
"Current"=dword:00000001
REG
for minor in 3 5; do
  python3 - "$work/hive$minor" "$minor" <<'PY'
import struct, sys
minor = int(sys.argv[2])
base = bytearray(4096)
struct.pack_into('<4sIIQIIIIII', base, 0, b'regf', 1, 1, 0, 1, minor, 0, 1, 0x20, 4096)
x = 0
for i in range(0, 508, 4):
    x ^= struct.unpack_from('<I', base, i)[0]
struct.pack_into('<I', base, 508, x or 1)
hbin = bytearray(4096)
struct.pack_into('<4sII', hbin, 0, b'hbin', 0, 4096)
# Root key "ROOT" in a cell of 88 bytes, then the security cell.
struct.pack_into('<i2sH', hbin, 0x20, -88, b'nk', 0x2C)
for field, value in ((28, 0xFFFFFFFF), (32, 0xFFFFFFFF), (40, 0xFFFFFFFF), (44, 0x78), (48, 0xFFFFFFFF)):
    struct.pack_into('<I', hbin, 0x24 + field, value)
struct.pack_into('<H', hbin, 0x24 + 72, 4)
hbin[0x24 + 76:0x24 + 80] = b'ROOT'
struct.pack_into('<i2sHIIII', hbin, 0x78, -48, b'sk', 0, 0x78, 0x78, 1, 20)
hbin[0x78 + 24:0x78 + 28] = bytes([1, 0, 4, 0x80])
struct.pack_into('<i', hbin, 0xA8, 4096 - 0xA8)
open(sys.argv[1], 'wb').write(base + hbin)
PY
  hivexregedit --merge "$work/hive$minor" --prefix '' "$work/fill.reg"
  cp "$work/hive$minor" "$out/hive-minor$minor"
done
