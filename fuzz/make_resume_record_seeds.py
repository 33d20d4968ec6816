#!/usr/bin/env python3
# Writes the committed seeds of fuzz_resume_record into the folder given:
# small valid records laid out as common/resume_record.h describes, each
# behind the target's first byte (odd: the target makes the digest right
# again, so mutations reach the header block; even: parsed as it is).
import hashlib
import os
import struct
import sys


def text(s):
    b = s.encode("utf-8")
    return struct.pack("<I", len(b)) + b


def slot(sequence, mark):
    head = b"CVMARK\0\0" + struct.pack("<QQ", sequence, mark) + bytes(8)
    return head + hashlib.sha256(head).digest()


def record(operation, step, steps, disks, data, moves=None, mark=0, fills=None, patches=None):
    # moves: for version 2, a list per disk of (target, source, count, flags);
    # fills: for version 3, a list per disk of (first, count, byte);
    # patches: for version 4, a list per disk of
    # (first, count, data offset, [(offset, length), ...])
    version = 1 if moves is None else 2 if fills is None else 3 if patches is None else 4
    header = text(operation) + struct.pack("<III", step, steps, 2)
    header += struct.pack("<QQQQ", 2048, 409600, 4096, 819200) + text("ext3") + bytes(range(32))
    header += struct.pack("<I", len(disks))
    for index, (kind, first, second, path, sector, count, table, runs) in enumerate(disks):
        header += struct.pack("<IQQ", kind, first, second) + text(path)
        header += struct.pack("<IQ", sector, count) + text(table) + struct.pack("<I", len(runs))
        for run in runs:
            header += struct.pack("<QQQ", *run)
        if moves is not None:
            header += struct.pack("<I", len(moves[index]))
            for move in moves[index]:
                header += struct.pack("<QQQI", *move)
        if fills is not None:
            header += struct.pack("<I", len(fills[index]))
            for fill in fills[index]:
                header += struct.pack("<QQI", *fill)
        if patches is not None:
            header += struct.pack("<I", len(patches[index]))
            for first, count, offset, changes in patches[index]:
                header += struct.pack("<QQQI", first, count, offset, len(changes))
                for change in changes:
                    header += struct.pack("<II", *change)
    body = b"CVRESUME" + struct.pack("<II", version, 0) + data
    fields = struct.pack("<QQ", len(body), len(header))
    digest = hashlib.sha256(body + header + fields).digest()
    # The mark slots lie between the header block and the trailer, left out
    # of the digest.
    slots = b"" if moves is None else slot(mark + 1, mark) + bytes(64)
    return body + header + slots + fields + digest


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    data = bytes((i * 7 + 3) & 0xFF for i in range(3 * 512))
    one = record("resize", 1, 2, [(1, 64769, 12, "/dev/sdz", 512, 100, "dos:0x1234abcd",
                                   [(0, 1, 1024), (10, 2, 0)])], data)
    two = record("move", 3, 3, [(1, 64769, 12, "/dev/sdz", 512, 100, "dos:0x1234abcd", [(0, 1, 0)]),
                                (2, 2049, 77, "/tmp/b.img", 4096, 8, "gpt:0C4A7E21-5B3D-4F6A-9E8C-112233445566",
                                 [])], data[:512])
    empty = record("copy", 0, 1, [], b"")
    shift = record("resize", 1, 1, [(1, 64769, 12, "/dev/sdz", 512, 100, "dos:0x1234abcd", [(90, 1, 0)])],
                   data[:512], moves=[[(10, 40, 30, 1), (40, 70, 20, 1)]], mark=1)
    # Copies of their own distance in the first batch, then the shift.
    copies = record("resize", 1, 1, [(1, 64769, 12, "/dev/sdz", 512, 100, "dos:0x1234abcd", [(90, 1, 0)])],
                    data[:512], moves=[[(5, 60, 4, 0), (12, 80, 3, 1), (40, 70, 20, 1)]], mark=0)
    # A cleared log and a zeroed table as fills beside the shift.
    filled = record("resize", 1, 1, [(1, 64769, 12, "/dev/sdz", 512, 100, "dos:0x1234abcd", [(90, 1, 0)])],
                    data[:512], moves=[[(10, 40, 30, 1)]], mark=0, fills=[[(60, 8, 0xFF), (95, 5, 0)]])
    # MFT records held as their changes: the sequence number and its copies
    # at each sector's end, a run list, and a piece held as the disk has it.
    patched = record("resize", 1, 1, [(1, 64769, 12, "/dev/sdz", 512, 100, "dos:0x1234abcd", [(90, 1, 0)])],
                     data, moves=[[(10, 40, 30, 1)]], mark=0, fills=[[(60, 8, 0xFF)]],
                     patches=[[(70, 2, 512, [(48, 6), (510, 2), (700, 40), (1022, 2)]), (80, 1, 562, [])]])
    seeds = {"one-disk-resigned": b"\x01" + one, "one-disk": b"\x00" + one,
             "two-disks-resigned": b"\x01" + two, "no-disk-resigned": b"\x01" + empty,
             "shift-moves-resigned": b"\x01" + shift, "copies-then-shift-resigned": b"\x01" + copies,
             "fills-resigned": b"\x01" + filled,
             "patches-resigned": b"\x01" + patched, "patches": b"\x00" + patched}
    for name, content in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(content)


if __name__ == "__main__":
    main()
