#!/usr/bin/env python3
"""Holds every #include "..." of the tree to the layer map (tools/layers.txt).

usage: check_layers.py [--root DIR] [--map FILE]

Prints one line per refused include, "file:line: reason", and exits 1 when
there is any; a map it cannot read exits 2.
"""
import argparse
import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c")
SKIPPED_TOP = {".git", "build"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


class MapError(Exception):
    pass


def covers(entry, path):
    """True when the map entry (a folder or one file) holds the path."""
    if entry == "*":
        return True
    return path == entry or path.startswith(entry + "/")


def overlaps(entry, folder):
    """True when the entry reaches anything inside the folder."""
    return covers(entry, folder) or folder == "*" or entry.startswith(folder + "/")


def read_map(path):
    rules = {}
    pairs = set()
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            where = f"{path}:{number}"
            pair = re.match(r"^(\S+)\s*<->\s*(\S+)\s*:\s*(\S.*)$", line)
            if pair:
                pairs.add(frozenset((pair.group(1), pair.group(2))))
                continue
            rule = re.match(r"^(\S+)\s*:\s*(.*)$", line)
            if not rule:
                raise MapError(f"{where}: not 'folder: entries' nor 'a <-> b: why'")
            folder = rule.group(1).rstrip("/")
            if folder in rules:
                raise MapError(f"{where}: {folder} has a second line")
            rules[folder] = [e.rstrip("/") for e in rule.group(2).split()]
    # Two folders that reach each other need a line saying why, and a line
    # for two folders that no longer do is stale.
    def reaches(a, b):
        return any(e != "*" and overlaps(e, b) for e in rules[a])
    for a in rules:
        for b in rules:
            if a < b and reaches(a, b) and reaches(b, a) and frozenset((a, b)) not in pairs:
                raise MapError(f"{path}: {a} and {b} include each other without a '<->' line")
    for pair in pairs:
        a, b = sorted(pair)
        if a not in rules or b not in rules or not (reaches(a, b) and reaches(b, a)):
            raise MapError(f"{path}: the line '{a} <-> {b}' names folders that do not include each other")
    return rules


def owner(rules, path):
    """The longest folder of the map that holds the path, or None."""
    best = None
    for folder in rules:
        if covers(folder, path) and (best is None or len(folder) > len(best)):
            best = folder
    return best


def detail_holder(path):
    """The folder whose detail/ holds the path, or None."""
    parts = path.split("/")
    if "detail" in parts[:-1]:
        return "/".join(parts[: parts.index("detail")])
    return None


def refusal(rules, source, target):
    src_dir = os.path.dirname(source)
    # Tools, fuzz targets and tests may reach any helper: they exercise the
    # parsers inside a folder directly.
    harness = owner(rules, source) in ("tools", "fuzz", "tests")
    holder = detail_holder(target)
    if holder is not None and not covers(holder, src_dir) and not harness:
        return f"{target} is a helper of {holder}/ only"
    parts = target.split("/")
    if parts[0] == "hostlibs" and len(parts) >= 3 and not harness:
        stand_in = "/".join(parts[:2])
        if not covers(stand_in, source) and len(parts) != 3:
            return f"{target} is not the public header of {stand_in}/"
    src_owner = owner(rules, source)
    if src_owner is None:
        return f"{os.path.dirname(source) or '.'}/ has no line in the layer map"
    tgt_owner = owner(rules, target)
    if tgt_owner == src_owner:
        return None
    if any(covers(e, target) for e in rules[src_owner]):
        return None
    return f"{src_owner}/ may not include {target}"


def sources(root):
    for top in sorted(os.listdir(root)):
        if top in SKIPPED_TOP or top.startswith("build") or top.startswith("."):
            continue
        base = os.path.join(root, top)
        if os.path.isfile(base):
            continue
        for d, dirs, files in os.walk(base):
            dirs.sort()
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(d, name), root).replace(os.sep, "/")


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.dirname(here))
    parser.add_argument("--map", default=None)
    args = parser.parse_args(argv)
    map_path = args.map or os.path.join(args.root, "tools", "layers.txt")
    try:
        rules = read_map(map_path)
    except (OSError, MapError) as e:
        print(f"check_layers: {e}", file=sys.stderr)
        return 2
    refused = 0
    for source in sources(args.root):
        with open(os.path.join(args.root, source), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = m.group(1)
                # A bare name next to the including file is that folder's own.
                beside = os.path.normpath(os.path.join(os.path.dirname(source), target)).replace(os.sep, "/")
                if not os.path.exists(os.path.join(args.root, target)) and os.path.exists(
                        os.path.join(args.root, beside)):
                    target = beside
                reason = refusal(rules, source, target)
                if reason:
                    print(f"{source}:{number}: {reason}")
                    refused += 1
    if refused:
        print(f"check_layers: {refused} include(s) the layer map does not allow", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
