#!/usr/bin/env bash
# Seeds of fuzz_registry_keys: the smallest hive, written field by field,
# filled by hivexregedit with keys and values of every type the engine
# tells apart.
set -euo pipefail
out=$1
mkdir -p "$out"
python3 - "$out/empty" <<'PY'
import struct, sys
hive = bytearray(8192)
hive[0:4] = b"regf"
struct.pack_into("<II", hive, 4, 1, 1)
struct.pack_into("<IIIIII", hive, 20, 1, 3, 0, 1, 0x20, 4096)
hive[4096:4100] = b"hbin"
struct.pack_into("<I", hive, 4096 + 8, 4096)
nk = 4096 + 0x20
struct.pack_into("<i", hive, nk, -88)
hive[nk + 4:nk + 6] = b"nk"
struct.pack_into("<H", hive, nk + 6, 0x2C)
for at in (28, 32, 40, 48):
    struct.pack_into("<I", hive, nk + 4 + at, 0xFFFFFFFF)
struct.pack_into("<I", hive, nk + 4 + 44, 0x78)
struct.pack_into("<H", hive, nk + 4 + 72, 4)
hive[nk + 80:nk + 84] = b"ROOT"
sk = 4096 + 0x78
struct.pack_into("<i", hive, sk, -48)
hive[sk + 4:sk + 6] = b"sk"
struct.pack_into("<IIII", hive, sk + 8, 0x78, 0x78, 1, 20)
hive[sk + 24] = 1
hive[sk + 26] = 0x04
hive[sk + 27] = 0x80
free = sk + 48
struct.pack_into("<i", hive, free, 8192 - free)
checksum = 0
for i in range(0, 508, 4):
    checksum ^= struct.unpack_from("<I", hive, i)[0]
checksum = 1 if checksum == 0 else 0xFFFFFFFE if checksum == 0xFFFFFFFF else checksum
struct.pack_into("<I", hive, 508, checksum)
open(sys.argv[1], "wb").write(hive)
PY
merge() {
  cp "$out/empty" "$out/$1"
  printf 'Windows Registry Editor Version 5.00\n\n%b' "$2" > "$out/$1.reg"
  hivexregedit --merge "$out/$1" --prefix "" "$out/$1.reg"
  rm "$out/$1.reg"
}
merge system '[\\Select]\n"Current"=dword:00000001\n\n[\\ControlSet001]\n\n[\\ControlSet001\\Services]\n\n[\\ControlSet001\\Services\\dmboot]\n"Start"=dword:00000004\n\n[\\ControlSet001\\Services\\dmio]\n\n[\\ControlSet001\\Services\\dmio\\Boot Info]\n\n[\\ControlSet001\\Services\\dmio\\Boot Info\\Primary Disk Group]\n"ID"="03020100-0504-0706-0809-0a0b0c0d0e0f"\n"Name"="WinDg0"\n'
merge types '[\\V]\n"Sz"=hex(1):61,00,62,00,00,00\n"Bare"=hex(1):61,00\n"Ex"=hex(2):25,00,00,00\n"Multi"=hex(7):61,00,00,00,62,00,00,00,00,00\n"Short"=hex(4):01\n"Q"=hex(b):01,02,03,04,05,06,07,08\n"Odd"=hex(5):01,02,03\n"Empty"=hex:\n@="default"\n'
merge deep '[\\A]\n\n[\\A\\B]\n\n[\\A\\B\\C]\n"x"=dword:00000001\n\n[\\A\\b2]\n\n[\\Z]\n'
