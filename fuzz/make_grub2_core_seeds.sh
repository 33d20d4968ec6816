#!/bin/bash
# Seeds for fuzz_grub2_core: disks of boot.img's code in sector 0 and a
# core.img made by grub-mkimage from sector 1, one per prefix form.
# Usage: make_grub2_core_seeds.sh OUTPUT_FOLDER
set -euo pipefail
out=$1
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
modules=/usr/lib/grub/i386-pc
n=0
for prefix in '(hd0,msdos1)/boot/grub' '(,2)/grub' '/boot/grub' '(md/0)/boot/grub' '(lvm/vg-root)/boot/grub'; do
  grub-mkimage -O i386-pc -d "$modules" -p "$prefix" -o "$work/core.img" biosdisk part_msdos ext2
  seed="$out/disk$n"
  truncate -s $((128 * 512)) "$seed"
  dd if="$modules/boot.img" of="$seed" bs=440 count=1 conv=notrunc status=none
  dd if="$work/core.img" of="$seed" bs=512 seek=1 conv=notrunc status=none
  n=$((n + 1))
done
