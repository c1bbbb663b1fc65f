#!/usr/bin/env python3
"""Checks that every #include of a project header under src/ runs down the layers.

The rules live in src/layers.txt: one line per source folder, naming the
folders (or single headers) that the folder's files may include besides its
own. A folder's subfolders belong to it unless they have a line of their own.
Test files (*_test.cc) may also include what the rules grant to tests ("tests:"
for every folder, "tests FOLDER:" for the tests of one folder).

Each include is resolved as the compiler would: a quoted one beside the
including file, then in the include directories of the folder's build target;
an angle-bracket one in those directories only, and one that names no file
there is a system header and none of the check's business. An include of a
folder the rules do not grant, one that resolves to no file, and a source
folder without rules are each reported as "path:line: ..." and fail the run.
So is a header that two include directories of one target both hold under
the same name: whichever the compiler finds first would hide the other, in
that target's own files and in every header of the other directory they
include.

Usage: check_layers.py [--src DIR] [--rules FILE]
"""

import argparse
import re
import sys
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')
SOURCE_SUFFIXES = {".h", ".cc"}


def parse_rules(path):
    """Returns ({folder: set of grants}, {target root: include dirs},
    {folder or "": test grants})."""
    rules, include_dirs, test_grants = {}, {}, {}
    for number, raw in enumerate(path.read_text().splitlines(), 1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        key, sep, rest = line.partition(":")
        if not sep:
            sys.exit(f"{path}:{number}: expected 'folder: grants...'")
        key, grants = key.strip(), rest.split()
        if key.startswith("include-dirs "):
            include_dirs[key.split(None, 1)[1]] = grants
        elif key == "tests" or key.startswith("tests "):
            test_grants.setdefault(key[len("tests"):].strip(), set()).update(grants)
        else:
            rules[key] = set(grants)
    return rules, include_dirs, test_grants


def room_of(rel, rules):
    """The folder whose rules govern `rel` (a file path relative to src)."""
    folder = rel.parent
    while True:
        if folder.as_posix() in rules:
            return folder.as_posix()
        if folder == Path("."):
            return None
        folder = folder.parent


def check(src, rules, include_dirs, test_grants):
    problems = []
    sources = sorted(p for p in src.rglob("*") if p.suffix in SOURCE_SUFFIXES and p.is_file())
    unruled = set()
    for path in sources:
        rel = path.relative_to(src)
        room = room_of(rel, rules)
        if room is None:
            unruled.add(rel.parent.as_posix())
            continue
        dirs = next((d for root, d in include_dirs.items()
                     if rel.as_posix().startswith(root + "/")), [])
        grants = rules[room] | {room}
        if path.name.endswith("_test.cc"):
            grants |= test_grants.get("", set()) | test_grants.get(room, set())
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            quoted, name = m.group(1) is not None, m.group(1) or m.group(2)
            candidates = ([path.parent / name] if quoted else []) + [src / d / name for d in dirs]
            found = next((c for c in candidates if c.is_file()), None)
            where = f"{path}:{number}"
            if found is None and not quoted:
                continue
            if found is None:
                problems.append(f"{where}: \"{name}\" names no file under {src}")
                continue
            target = found.resolve().relative_to(src.resolve())
            target_room = room_of(target, rules)
            if target_room in grants or target.as_posix() in grants:
                continue
            problems.append(f"{where}: {room}/ may not include {target.as_posix()} "
                            f"(allowed: {', '.join(sorted(rules[room])) or 'nothing below it'})")
    for folder in sorted(unruled):
        problems.append(f"{src / folder}: no rules for this folder in the layers file")
    return problems


def shadowed(src, include_dirs):
    """Headers held under the same name in two include directories of one target."""
    problems = []
    for dirs in sorted({tuple(d) for d in include_dirs.values()}):
        first = {}
        for d in dirs:
            base = src / d
            for header in sorted(base.rglob("*.h")):
                name = header.relative_to(base).as_posix()
                if name in first and first[name].resolve() != header.resolve():
                    problems.append(f"{header}: \"{name}\" is also {first[name]}; a target "
                                    f"that searches {' and '.join(dirs)} finds only one of them")
                first.setdefault(name, header)
    return problems


def main():
    here = Path(__file__).resolve().parent.parent
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--src", type=Path, default=here / "src")
    parser.add_argument("--rules", type=Path)
    args = parser.parse_args()
    rules_path = args.rules or args.src / "layers.txt"
    rules, include_dirs, test_grants = parse_rules(rules_path)
    problems = check(args.src, rules, include_dirs, test_grants)
    problems += shadowed(args.src, include_dirs)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) break the layers in {rules_path}")
        return 1
    print("every include runs down the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
