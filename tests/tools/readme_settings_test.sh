#!/usr/bin/env bash
# Every setting the code reads from the environment has a row in the
# README's settings table: the names the code spells out ("CORVANE_...",
# "QUORVEL_...", "HALLORN_...") and whatever it hands getenv directly.
set -u
src=$1
table=$(awk '/^## Settings/{on=1; next} /^## /{on=0} on && /^\|/' "$src/README.md")
[ -n "$table" ] || { echo "README.md has no settings table"; exit 1; }
# A literal with an encoding prefix (u"QUORVEL_HIDDEN") is a 16-bit text,
# never an environment name: only plain literals count.
names=$( (grep -rhoE '(^|[^A-Za-z0-9_])"(CORVANE|QUORVEL|HALLORN)_[A-Z0-9_]+"' \
            "$src"/common "$src"/engine "$src"/hostlibs "$src"/component "$src"/tools \
            --include=*.cpp --include=*.h | grep -oE '"[^"]+"'
          grep -rhoE 'getenv\("[A-Za-z_0-9]+"\)' \
            "$src"/common "$src"/engine "$src"/hostlibs "$src"/component "$src"/tools \
            --include=*.cpp --include=*.h | grep -oE '"[^"]+"') | tr -d '"' | sort -u)
[ -n "$names" ] || { echo "found no settings in the code"; exit 1; }
fail=0
for name in $names; do
  grep -qF "\`$name\`" <<< "$table" || { echo "README.md settings table lacks $name"; fail=1; }
done
exit $fail
