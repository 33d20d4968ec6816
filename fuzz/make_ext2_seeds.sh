#!/usr/bin/env bash
# Writes the seeds of fuzz_ext2_read: small volumes made by mke2fs, each kept
# as its region size, the options byte and its non-zero 512-byte pieces.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
out="$here/seeds/fuzz_ext2_read"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$out" "$work/tree/dir"
echo "a file" > "$work/tree/dir/file"
ln "$work/tree/dir/file" "$work/tree/link"
ln -s dir/file "$work/tree/fast"
ln -s "$(printf 'x%.0s' {1..100})" "$work/tree/slow"
mkfifo "$work/tree/fifo"
setfattr -n user.note -v "an attribute" "$work/tree/dir/file" 2>/dev/null || true

head -c 2048 /dev/urandom > "$work/blocks"
printf 'jo\njw -b 3000,3001 %s\njw -r 3000\njw -b 3002 %s\njc\n' "$work/blocks" "$work/blocks" > "$work/journal"

# name, options byte, bytes, mke2fs options; JOURNAL=1 leaves transactions
# in the journal.
seed() {
  local name=$1 options=$2 bytes=$3
  shift 3
  truncate -s "$bytes" "$work/$name"
  mke2fs -q -F -d "$work/tree" -E root_owner=0:0 "$@" "$work/$name" 2>/dev/null
  if [ "${JOURNAL:-0}" = 1 ]; then debugfs -w -f "$work/journal" "$work/$name" >/dev/null 2>&1; fi
  python3 "$here/support/region_pieces.py" "$work/$name" "$out/$name" "$options"
}

seed ext2-1k 0 262144 -t ext2 -b 1024 -I 128 -N 32
seed ext2-1k-meta-bg 0 524288 -t ext2 -b 1024 -I 128 -N 32 -O meta_bg,^resize_inode
seed ext2-4k-large-sectors 2 1048576 -t ext2 -b 4096 -I 256 -N 64
seed ext3-1k 1 4194304 -t ext3 -b 1024 -I 128 -N 32 -J size=1
JOURNAL=1 seed ext3-1k-unclean 1 4194304 -t ext3 -b 1024 -I 128 -N 32 -J size=1
# The drive delivers the used-block maps (options bit 2).
seed ext2-1k-delivered-map 4 262144 -t ext2 -b 1024 -I 128 -N 32
seed ext3-1k-delivered-map 5 4194304 -t ext3 -b 1024 -I 128 -N 32 -J size=1
# ext4 through its own processor (options bit 3): checksummed metadata, no
# 64-bit descriptors, 4 KiB blocks on 4096-byte sectors, a stored seed.
seed ext4-1k-csum 8 2097152 -t ext4 -b 1024 -I 256 -N 64 -O ^has_journal
seed ext4-1k-no-64bit 8 2097152 -t ext4 -b 1024 -I 256 -N 64 -O ^has_journal,^64bit
seed ext4-4k-large-sectors 10 4194304 -t ext4 -b 4096 -I 256 -N 64 -O ^has_journal
seed ext4-1k-csum-seed 8 2097152 -t ext4 -b 1024 -I 256 -N 64 -O ^has_journal,metadata_csum_seed
