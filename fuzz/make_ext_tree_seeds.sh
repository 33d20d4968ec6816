#!/usr/bin/env bash
# Writes the ext4 seeds of fuzz_ext_tree (extent trees, flex groups,
# descriptor checksums, hashed directories with their leaves under the root
# and with a level of index nodes, names whose hashes collide), in
# fuzz_ext2_read's form: the region size, the options byte and the non-zero
# 512-byte pieces.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
out="$here/seeds/fuzz_ext_tree"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$out" "$work/tree/dir" "$work/tree/many"
head -c 14000 /dev/urandom > "$work/tree/dir/file"
ln "$work/tree/dir/file" "$work/tree/link"
ln -s dir/file "$work/tree/fast"
ln -s "$(printf 'x%.0s' {1..100})" "$work/tree/slow"
truncate -s 300000 "$work/tree/holes"
echo tail >> "$work/tree/holes"
for i in $(seq 1 80); do echo "$i" > "$work/tree/many/entry-with-a-long-name-$i"; done

# Hashed directories of hard links to one file, so that the inodes stay
# few: /flat indexes its leaves from the root, and its twins hash alike
# under the seed below; /deep (names of 250 bytes on over 124 leaves of
# 1 KiB) goes through index nodes.
mkdir -p "$work/flat/flat" "$work/deep/deep"
echo one > "$work/flat/one"
echo one > "$work/deep/one"
for i in $(seq 1 60); do ln "$work/flat/one" "$work/flat/flat/flat-entry-with-a-long-name-$i"; done
for i in 52198 67829 54593 74195 17902 129050; do ln "$work/flat/one" "$work/flat/flat/hash-twin-$i"; done
long=$(printf 'n%.0s' {1..240})
for i in $(seq 1000 1560); do ln "$work/deep/one" "$work/deep/deep/$long-$i"; done
hash_seed=3f1a9c2e-5b7d-4e60-8a19-c4d2e7f0b386

seed() {
  local name=$1 options=$2 bytes=$3
  shift 3
  truncate -s "$bytes" "$work/$name"
  mke2fs -q -F -d "${tree:-$work/tree}" -E root_owner=0:0 "$@" "$work/$name" 2>/dev/null
  e2fsck -fyD "$work/$name" >/dev/null 2>&1 || true
  python3 "$here/support/region_pieces.py" "$work/$name" "$out/$name" "$options"
}

seed ext4-1k 0 2097152 -t ext4 -b 1024 -I 256 -N 128 -O ^metadata_csum,^has_journal
seed ext4-1k-uninit 0 2097152 -t ext4 -b 1024 -I 256 -N 128 -O ^metadata_csum,^has_journal,uninit_bg
seed ext4-4k-csum 2 4194304 -t ext4 -b 4096 -I 256 -N 128 -O ^has_journal
tree="$work/flat" seed ext4-1k-hashed 0 2097152 -t ext4 -b 1024 -I 256 -N 64 -O ^metadata_csum,^has_journal -E hash_seed=$hash_seed
tree="$work/deep" seed ext4-1k-hashed-nodes 0 2097152 -t ext4 -b 1024 -I 256 -N 64 -O ^metadata_csum,^has_journal -E hash_seed=$hash_seed
