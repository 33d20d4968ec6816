#!/usr/bin/env bash
# The host stand-in loads the plug-in and reports it; a plug-in whose message
# table is damaged ends the process while loading.
set -euo pipefail
bin=$1 lib=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

out=$("$bin/corvane_host" --lib "$lib/libCorvaneEx.so" info 2>&1)
echo "$out"
grep -q "^loaded " <<<"$out"
grep -q "plugin version 1" <<<"$out"

# The three entry points are the plug-in's only exports.
exports=$(nm -D --defined-only "$lib/libCorvaneEx.so" | awk '{print $3}' | sort | tr '\n' ' ')
[ "$exports" = "ComponentGetPluginVersion ComponentInitializePlugin LoadAddons " ] || {
  echo "unexpected exports: $exports"; exit 1; }

# The vtables' pure slots name the plug-in's own handler: no relocation
# asks the loader to look the runtime's up.
pure=$(readelf -rW "$lib/libCorvaneEx.so" | grep -c __cxa_pure_virtual || true)
[ "$pure" = 0 ] || { echo "$pure relocations look up __cxa_pure_virtual at load"; exit 1; }

# The plug-in attaches the event-trace library's sinks on the host's first
# call, so the trace file the setting names is opened.
CORVANE_TRACE_FILE="$work/trace.log" "$bin/corvane_host" --lib "$lib/libCorvaneEx.so" info > /dev/null
[ -f "$work/trace.log" ] || { echo "the plug-in did not attach the trace sinks"; exit 1; }

# A host's dlclose leaves the plug-in loaded: it keeps libraries and state
# for the life of the process.
# grep reads to the end: under pipefail an early exit (grep -q) can fail the
# writer with SIGPIPE, which made this test flaky under load.
readelf -dW "$lib/libCorvaneEx.so" | grep "Flags:.*NODELETE" >/dev/null

# The message table's loader is the first static initialiser whatever the
# link keeps or drops of the sections around it: any other initialiser may
# build a text. The slots of the initialiser array hold their link-time
# values (the packed relative relocations keep them in place); before the
# plug-in's one initialiser of priority 101, the table's, come only those
# that are no C++ object's (the C runtime's, a sanitizer's registration).
read -r init_offset init_size < <(readelf -SW "$lib/libCorvaneEx.so" | sed 's/^ *\[ *[0-9]*\] *//' |
  awk '$1 == ".init_array" {print $4, $5}')
[ -n "$init_offset" ] || { echo "the plug-in has no initialiser array"; exit 1; }
od -An -tx8 -v -w8 -j $((16#$init_offset)) -N $((16#$init_size)) "$lib/libCorvaneEx.so" | tr -d ' ' >"$work/init.slots"
nm "$lib/libCorvaneEx.so" >"$work/plugin.nm"
first_cxx=$(awk 'NR == FNR { slot[NR] = $1; n = NR; next }
  $3 ~ /^_GLOBAL__sub_I/ { cxx[$1] = cxx[$1] " " $3 }
  END { for (i = 1; i <= n; ++i) if (slot[i] in cxx) { print i ":" cxx[slot[i]]; exit } }' "$work/init.slots" "$work/plugin.nm")
grep ':.* _GLOBAL__sub_I\.00101_' <<<"$first_cxx" >/dev/null || {
  echo "the first C++ static initialiser is not the message table's: slot $first_cxx"; exit 1; }

# The section is not loaded into memory and holds a zip with both items.
readelf -SW "$lib/libCorvaneEx.so" | awk '$2==".corvane_res" {print; found=1; if ($8 ~ /A/) exit 1} END {exit !found}'
objcopy --dump-section .corvane_res="$work/res.zip" "$lib/libCorvaneEx.so" "$work/dumped.so"
unzip -tq "$work/res.zip"
unzip -l "$work/res.zip" | grep "CorvaneEx.msg" >/dev/null
unzip -l "$work/res.zip" | grep "resource.xml" >/dev/null
unzip -p "$work/res.zip" CorvaneEx.msg > "$work/table.msg"
count=$(od -An -tu4 -N4 "$work/table.msg" | tr -d ' ')
[ "$count" = 7900 ]

# A copy whose table has one entry too few, and one whose text block is cut.
python3 - "$work" <<'PY'
import struct, sys, zipfile
work = sys.argv[1]
data = open(work + "/table.msg", "rb").read()
count, size = struct.unpack_from("<II", data)
offsets = data[8:8 + 4 * count]
block = data[8 + 4 * count:]
short = struct.pack("<II", count - 1, size) + offsets[:-4] + block
cut = data[:-3]
for name, table in (("short", short), ("cut", cut)):
    with zipfile.ZipFile(f"{work}/{name}.zip", "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("CorvaneEx.msg", table)
        z.writestr("resource.xml", "<resources/>")
PY
for bad in short cut; do
  mkdir -p "$work/$bad"
  cp "$lib/libpellicor.so" "$work/$bad/"
  objcopy --update-section .corvane_res="$work/$bad.zip" "$lib/libCorvaneEx.so" "$work/$bad/libCorvaneEx.so"
  if "$bin/corvane_host" --lib "$work/$bad/libCorvaneEx.so" info >"$work/$bad.out" 2>&1; then
    echo "a $bad table must end the load"; cat "$work/$bad.out"; exit 1
  fi
  if grep -q "plugin version" "$work/$bad.out"; then
    echo "a $bad table must not reach the exports"; exit 1
  fi
done
echo "plugin load checks passed"
