#!/usr/bin/env bash
# Writes the seeds of fuzz_registry_hive into OUT (default: the committed
# folder, seeds/fuzz_registry_hive): the smallest hive, written field by
# field, filled by hivexregedit with keys, subkey lists and values of every
# type, in a hive of minor version 3 (lf lists) and one of 5 (lh lists);
# a third of version 3 shaped as a BCD store (boot manager, a loader
# with partition devices of both styles), for the store's target; and one
# of version 3 whose root holds an lf list at its longest (505 keys, laid
# cell by cell: hivexregedit would leave a list behind for each key), so
# that the target's first add is refused; and one whose root holds an ri
# index over two lf leaves, the first at that length, so that the target's
# first add splits that leaf under the index.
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
cat > "$work/bcd.reg" <<'REG'
Windows Registry Editor Version 5.00

[\Objects]

[\Objects\{9dea862c-5cdd-4e70-acc1-f32b344d4795}]

[\Objects\{9dea862c-5cdd-4e70-acc1-f32b344d4795}\Description]
"Type"=dword:10100002

[\Objects\{9dea862c-5cdd-4e70-acc1-f32b344d4795}\Elements]

[\Objects\{9dea862c-5cdd-4e70-acc1-f32b344d4795}\Elements\23000003]
"Element"="{11111111-1111-4111-8111-111111111111}"

[\Objects\{9dea862c-5cdd-4e70-acc1-f32b344d4795}\Elements\24000001]
"Element"=hex(7):7b,00,31,00,7d,00,00,00,00,00

[\Objects\{9dea862c-5cdd-4e70-acc1-f32b344d4795}\Elements\25000004]
"Element"=hex:1e,00,00,00,00,00,00,00

[\Objects\{11111111-1111-4111-8111-111111111111}]

[\Objects\{11111111-1111-4111-8111-111111111111}\Description]
"Type"=dword:10200003

[\Objects\{11111111-1111-4111-8111-111111111111}\Elements]

[\Objects\{11111111-1111-4111-8111-111111111111}\Elements\12000004]
"Element"="Windows"

[\Objects\{11111111-1111-4111-8111-111111111111}\Elements\12000002]
"Element"="\\Windows\\system32\\winload.exe"

[\Objects\{11111111-1111-4111-8111-111111111111}\Elements\22000002]
"Element"="\\Windows"

[\Objects\{11111111-1111-4111-8111-111111111111}\Elements\11000001]
"Element"=hex:00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,06,00,00,00,00,00,00,00,48,00,00,00,00,00,00,00,00,00,10,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,01,00,00,00,0d,0c,0b,0a,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00

[\Objects\{11111111-1111-4111-8111-111111111111}\Elements\21000001]
"Element"=hex:00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,08,00,00,00,00,00,00,00,b0,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,06,00,00,00,00,00,00,00,48,00,00,00,00,00,00,00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,00,00,00,00,00,00,00,00,11,12,13,14,15,16,17,18,19,1a,1b,1c,1d,1e,1f,20,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00
REG
for minor in 3 5 bcd; do
  python3 - "$work/hive$minor" "$minor" <<'PY'
import struct, sys
minor = 3 if sys.argv[2] == 'bcd' else int(sys.argv[2])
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
  if [ "$minor" = bcd ]; then
    hivexregedit --merge "$work/hive$minor" --prefix '' "$work/bcd.reg"
    cp "$work/hive$minor" "$out/bcd-store"
  else
    hivexregedit --merge "$work/hive$minor" --prefix '' "$work/fill.reg"
    cp "$work/hive$minor" "$out/hive-minor$minor"
  fi
done
for laid in full-lf:505 lf-index:505,5; do
python3 - "$out/hive-minor3-${laid%%:*}" "${laid#*:}" <<'PY'
import struct, sys
# The lf leaves' lengths; more than one go under an ri index.
leaves = [int(n) for n in sys.argv[2].split(',')]
keys = sum(leaves)
names = [b'K%03d' % i for i in range(keys)]
cells = bytearray()
def cell(data, at):
    size = (len(data) + 4 + 7) // 8 * 8
    block = bytearray(size)
    struct.pack_into('<i', block, 0, -size)
    block[4:4 + len(data)] = data
    return block
# Root at 0x20, security at 0x78, the keys from 0xA8, then their lf list.
at = 0xA8
offsets = []
body = bytearray()
for name in names:
    nk = bytearray(76 + len(name))
    struct.pack_into('<2sH', nk, 0, b'nk', 0x20)
    for field, value in ((16, 0x20), (28, 0xFFFFFFFF), (32, 0xFFFFFFFF), (40, 0xFFFFFFFF), (44, 0x78), (48, 0xFFFFFFFF)):
        struct.pack_into('<I', nk, field, value)
    struct.pack_into('<H', nk, 72, len(name))
    nk[76:] = name
    offsets.append(at + len(body))
    body += cell(nk, 0)
leafAt = []
first = 0
for length in leaves:
    lf = bytearray(4 + 8 * length)
    struct.pack_into('<2sH', lf, 0, b'lf', length)
    for i in range(length):
        struct.pack_into('<I4s', lf, 4 + 8 * i, offsets[first + i], names[first + i])
    first += length
    leafAt.append(at + len(body))
    body += cell(lf, 0)
listAt = leafAt[0]
if len(leaves) > 1:
    ri = bytearray(4 + 4 * len(leaves))
    struct.pack_into('<2sH', ri, 0, b'ri', len(leaves))
    for i, leaf in enumerate(leafAt):
        struct.pack_into('<I', ri, 4 + 4 * i, leaf)
    listAt = at + len(body)
    body += cell(ri, 0)
used = at + len(body)
size = (used + 8 + 4095) // 4096 * 4096
hbin = bytearray(size)
struct.pack_into('<4sII', hbin, 0, b'hbin', 0, size)
struct.pack_into('<i2sH', hbin, 0x20, -88, b'nk', 0x2C)
for field, value in ((20, keys), (28, listAt), (32, 0xFFFFFFFF), (40, 0xFFFFFFFF), (44, 0x78), (48, 0xFFFFFFFF),
                     (52, 8)):
    struct.pack_into('<I', hbin, 0x24 + field, value)
struct.pack_into('<H', hbin, 0x24 + 72, 4)
hbin[0x24 + 76:0x24 + 80] = b'ROOT'
struct.pack_into('<i2sHIIII', hbin, 0x78, -48, b'sk', 0, 0x78, 0x78, keys + 1, 20)
hbin[0x78 + 24:0x78 + 28] = bytes([1, 0, 4, 0x80])
hbin[at:used] = body
struct.pack_into('<i', hbin, used, size - used)
base = bytearray(4096)
struct.pack_into('<4sIIQIIIIII', base, 0, b'regf', 1, 1, 0, 1, 3, 0, 1, 0x20, size)
x = 0
for i in range(0, 508, 4):
    x ^= struct.unpack_from('<I', base, i)[0]
struct.pack_into('<I', base, 508, x or 1)
open(sys.argv[1], 'wb').write(base + hbin)
PY
done
