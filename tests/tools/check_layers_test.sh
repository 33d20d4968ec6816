#!/usr/bin/env bash
# The layer check passes on the tree as it stands, and refuses, naming file
# and line, each kind of include the map forbids.
set -u
src=$1
check="python3 $src/tools/check_layers.py"
work=$(mktemp -d "${TMPDIR:-/tmp}/check_layers.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail=0

$check --root "$src" > "$work/tree.out" 2>&1 || { echo "the tree itself is refused:"; cat "$work/tree.out"; fail=1; }

# file | line added | expected refusal
cases=(
  'common/number.h|#include "engine/model/computer.h"|common/number.h:LINE: common/ may not include engine/model/computer.h'
  'engine/platform/volume.cpp|#include "engine/schemes/detail/x.h"|engine/platform/volume.cpp:LINE: engine/schemes/detail/x.h is a helper of engine/schemes/ only'
  'engine/platform/volume.cpp|#include "hostlibs/pellicor/detail/zip_reader.h"|engine/platform/volume.cpp:LINE: hostlibs/pellicor/detail/zip_reader.h is a helper of hostlibs/pellicor/ only'
  'common/trace.cpp|#include "hostlibs/quibbet/inner/x.h"|common/trace.cpp:LINE: hostlibs/quibbet/inner/x.h is not the public header of hostlibs/quibbet/'
  'engine/fs/io_provider.h|#include "engine/model/computer.h"|engine/fs/io_provider.h:LINE: engine/fs/ may not include engine/model/computer.h'
  'newlayer/thing.cpp|#include "common/error.h"|newlayer/thing.cpp:LINE: newlayer/ has no line in the layer map'
)
for c in "${cases[@]}"; do
  IFS='|' read -r file added expected <<< "$c"
  tree="$work/tree$RANDOM$RANDOM"
  mkdir -p "$tree/tools"
  cp "$src/tools/layers.txt" "$tree/tools/"
  mkdir -p "$tree/$(dirname "$file")"
  [ -f "$src/$file" ] && cp "$src/$file" "$tree/$file"
  echo "$added" >> "$tree/$file"
  line=$(wc -l < "$tree/$file")
  want=${expected//LINE/$line}
  out=$($check --root "$tree" 2>/dev/null); rc=$?
  if [ $rc -ne 1 ] || ! grep -qxF "$want" <<< "$out"; then
    echo "case '$added' in $file: rc=$rc, wanted '$want', got:"; echo "$out"; fail=1
  fi
done

# A map whose folders reach each other without saying why is refused.
tree="$work/pair"
mkdir -p "$tree/tools" "$tree/a" "$tree/b"
printf 'a: b\nb: a\n' > "$tree/tools/layers.txt"
$check --root "$tree" > /dev/null 2> "$tree/err"; rc=$?
if [ $rc -ne 2 ] || ! grep -q "a and b include each other" "$tree/err"; then
  echo "a mutual pair without a line: rc=$rc"; cat "$tree/err"; fail=1
fi
printf 'a: b\nb: a\na <-> b: they need each other\n' > "$tree/tools/layers.txt"
$check --root "$tree" > /dev/null 2>&1 || { echo "a mutual pair with its line is refused"; fail=1; }
# ... and a line for folders that no longer reach each other is stale.
printf 'a: b\nb:\na <-> b: they needed each other once\n' > "$tree/tools/layers.txt"
$check --root "$tree" > /dev/null 2>&1; rc=$?
[ $rc -eq 2 ] || { echo "a stale pair line: rc=$rc"; fail=1; }
exit $fail
