#!/usr/bin/env bash
# corvane_host sectors over sfdisk images (dos and gpt, 512 and 4096-byte
# sectors): reads equal dd's bytes, writes, fills and copies leave the image
# equal to a copy dd changed the same way, searches answer grep's offset,
# nothing is written without --commit, and bad requests fail as the help says.
# Usage: sectors_end_to_end_test.sh BIN_DIR
set -uo pipefail
host="$1/corvane_host"
work=$(mktemp -d "${TMPDIR:-/tmp}/sectors.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Bytes of the image at a byte range, through dd.
span() { dd if="$1" bs=1M iflag=skip_bytes,count_bytes skip="$2" count="$3" status=none; }

run_layout() {
  local name=$1 ss=$2 label=$3
  local img="$work/$name.img" ref="$work/$name.ref"
  truncate -s 32M "$img"
  # sfdisk writes a file's table in 512-byte units; the numbers given in the
  # image's own sector size make the same table read right at 4096 bytes.
  local start=$((1048576 / ss)) size=$((16777216 / ss))
  printf 'label: %s\nstart=%s, size=%s, type=%s\n' "$label" "$start" "$size" \
    "$([ "$label" = dos ] && echo 83 || echo 0FC63DAF-8483-4772-8E79-3D69D8477DE4)" |
    sfdisk -q --no-reread "$img" || { fail "$name: sfdisk"; return; }
  head -c $((20 << 20)) /dev/urandom | dd of="$img" bs=1M seek=1 conv=notrunc status=none
  # Two copies of a known pattern: one across the 100-sector chunk boundary
  # of a search from byte 0 of the volume, one near its end.
  printf 'CorvaneMarker' | dd of="$img" bs=1 seek=$((1048576 + 100 * ss - 4)) conv=notrunc status=none
  cp "$img" "$ref"
  local h=("$host" --image "$img:$ss")
  local volume=1048576

  # Reads: inside a sector, across sectors, ending in the last sector, a volume at its start.
  local last=$(( (32 << 20) - ss ))
  for c in "disk 100 50" "disk $((ss - 7)) $((3 * ss + 20))" "disk $((last + 10)) $((ss - 10))" "vol 0 $((2 * ss + 1))"; do
    set -- $c
    local flags=(--disk 0) base=0
    [ "$1" = vol ] && flags=(--disk 0 --partition 1) base=$volume
    "${h[@]}" sectors read "${flags[@]}" --at "$2B" --length "$3B" > "$work/out" 2>/dev/null ||
      fail "$name: read $c exited $?"
    cmp -s "$work/out" <(span "$img" $((base + $2)) "$3") || fail "$name: read $c differs from dd"
  done
  # A plain number counts sectors.
  "${h[@]}" sectors read --disk 0 --partition 1 --at 2 --length 3 > "$work/out" 2>/dev/null
  cmp -s "$work/out" <(span "$img" $((volume + 2 * ss)) $((3 * ss))) || fail "$name: read in sectors"

  # Searches against grep's first offset in the range.
  local marker=$((volume + 100 * ss - 4))
  for c in "0 $((200 * ss))" "$((100 * ss - 4)) $((ss))"; do
    set -- $c
    local got want
    got=$("${h[@]}" sectors search --disk 0 --partition 1 --at "$1B" --length "$2B" --text CorvaneMarker 2>/dev/null)
    want=$(span "$img" $((volume + $1)) $(($2 + 12)) | LC_ALL=C grep -obUaP 'CorvaneMarker' | head -1 | cut -d: -f1)
    [ -n "$want" ] && [ "$got" = "$(($1 + want))" ] || fail "$name: search $c answered '$got', grep '$want'"
  done
  got=$("${h[@]}" sectors search --disk 0 --partition 1 --at 0 --length $((200 * ss))B --text cORVANEmARKER \
        --code-page 17 --ignore-case 2>/dev/null)
  want=$(span "$img" $volume $((200 * ss)) | LC_ALL=C grep -obUai 'CorvaneMarker' | head -1 | cut -d: -f1)
  [ "$got" = "$want" ] || fail "$name: ignore-case search answered '$got', grep '$want'"
  out=$("${h[@]}" sectors search --disk 0 --at 0 --length 1 --hex 0102030405060708 2>/dev/null); st=$?
  [ $st -eq 3 ] && [ -z "$out" ] || fail "$name: no match exited $st with '$out'"

  # Without --commit nothing changes.
  local before; before=$(sha256sum < "$img")
  head -c 700 /dev/urandom > "$work/data"
  "${h[@]}" sectors write --disk 0 --at 5000000B --from "$work/data" > /dev/null 2>&1
  "${h[@]}" sectors fill --disk 0 --at 0 --length 10 --byte 00 > /dev/null 2>&1
  [ "$(sha256sum < "$img")" = "$before" ] || fail "$name: changed without --commit"

  # Write, fill and copies against the same change made with dd.
  "${h[@]}" sectors write --disk 0 --at 5000000B --from "$work/data" --commit > /dev/null 2>&1 || fail "$name: write"
  dd if="$work/data" of="$ref" bs=1 seek=5000000 conv=notrunc status=none
  "${h[@]}" sectors fill --disk 0 --partition 1 --at 7B --length 250 --byte e5 --commit > /dev/null 2>&1 ||
    fail "$name: fill"
  head -c $((250 * ss)) /dev/zero | tr '\0' '\345' | dd of="$ref" bs=1 seek=$((volume + 7)) conv=notrunc status=none
  cmp -s "$img" "$ref" || fail "$name: write or fill differs from dd"
  local copies=(
    "disk $((volume - 1000)) vol 0 $((150 * ss))"
    "vol 100 disk $((volume - 3 * ss)) $((120 * ss + 9))"
    "disk $((3 << 20)) disk $(( (3 << 20) + ss + 17 )) $((300 * ss))"
    "disk $(( (4 << 20) + 77 )) disk $((4 << 20)) $((300 * ss))")
  for c in "${copies[@]}"; do
    set -- $c
    local from=(--disk 0) to=(--to-disk 0) fb=0 tb=0
    [ "$1" = vol ] && from=(--disk 0 --partition 1) fb=$volume
    [ "$3" = vol ] && to=(--to-disk 0 --to-partition 1) tb=$volume
    "${h[@]}" sectors copy "${from[@]}" --at "$2B" --length "$5B" "${to[@]}" --to-at "$4B" --commit > /dev/null 2>&1 ||
      fail "$name: copy $c exited"
    span "$ref" $((fb + $2)) "$5" > "$work/moved"
    dd if="$work/moved" of="$ref" bs=1M oflag=seek_bytes seek=$((tb + $4)) conv=notrunc status=none
    cmp -s "$img" "$ref" || { fail "$name: copy $c differs from dd"; cp "$img" "$ref"; }
  done

  # Bad requests: past the end fails naming the image; a missing disk or partition is a usage error.
  before=$(sha256sum < "$img")
  err=$("${h[@]}" sectors fill --disk 0 --at $(( (32 << 20) - 10 ))B --length 11B --byte 01 --commit 2>&1 >/dev/null); st=$?
  [ $st -eq 1 ] || fail "$name: past the end exited $st"
  grep -q "$img" <<<"$err" && grep -q "Invalid parameters were specified." <<<"$err" || fail "$name: past the end said: $err"
  err=$("${h[@]}" sectors read --disk 3 --at 0 --length 1 2>&1 >/dev/null); st=$?
  [ $st -eq 2 ] && grep -q -- "--disk" <<<"$err" || fail "$name: --disk 3 exited $st: $err"
  err=$("${h[@]}" sectors read --disk 0 --partition 9 --at 0 --length 1 2>&1 >/dev/null); st=$?
  [ $st -eq 2 ] && grep -q -- "--partition" <<<"$err" || fail "$name: --partition 9 exited $st: $err"
  [ "$(sha256sum < "$img")" = "$before" ] || fail "$name: a refused request wrote"
  rm -f "$img" "$ref"
}

run_layout dos512 512 dos
run_layout gpt512 512 gpt
run_layout dos4096 4096 dos
[ $failures -eq 0 ] && echo "all sectors checks passed"
exit $((failures != 0))
