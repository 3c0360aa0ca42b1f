#!/usr/bin/env python3
"""Keeps the README's list of what the system does not do honest.

Every entry of that list ends with one or more probes in square brackets:
  [absent: <path>]       the folder or file that would hold the behaviour does not exist;
  [pinned: Suite.Name]   a test of the tree shows the limitation as it stands, so the test
                         fails (and the entry must go) once the limitation is lifted.
An entry without a probe, a path that exists, or a pinned test that the tree does not hold
fails the check.
"""
import argparse
import pathlib
import re
import sys

SECTION = re.compile(r"^## What the system does not do")
PROBE = re.compile(r"\[(absent|pinned): ([^\]]+)\]")
TEST_DEF = re.compile(r"\bTEST(?:_F|_P)?\(\s*(\w+)\s*,\s*(\w+)\s*\)")


def entries(readme: str):
    """The list items of the section, each joined into one line."""
    items, inside, current = [], False, None
    for line in readme.splitlines():
        if line.startswith("## "):
            inside = bool(SECTION.match(line))
            continue
        if not inside:
            continue
        if line.startswith("- "):
            if current is not None:
                items.append(current)
            current = line[2:].strip()
        elif current is not None and line.startswith("  "):
            current += " " + line.strip()
        elif current is not None:
            items.append(current)
            current = None
    if current is not None:
        items.append(current)
    return items


def defined_tests(tree: pathlib.Path):
    names = set()
    for path in (tree / "tests").rglob("*.cpp"):
        for suite, name in TEST_DEF.findall(path.read_text(errors="replace")):
            names.add(f"{suite}.{name}")
    return names


def check(tree: pathlib.Path):
    readme = (tree / "README.md").read_text()
    items = entries(readme)
    problems = []
    if not items:
        problems.append("the README has no list under '## What the system does not do'")
    tests = None
    for item in items:
        probes = PROBE.findall(item)
        if not probes:
            problems.append(f"entry without a probe: {item[:80]}")
        for kind, value in probes:
            value = value.strip()
            if kind == "absent" and (tree / value).exists():
                problems.append(f"listed as missing but present: {value}")
            if kind == "pinned":
                tests = defined_tests(tree) if tests is None else tests
                if value not in tests:
                    problems.append(f"pinned test not in the tree: {value}")
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tree", required=True)
    tree = pathlib.Path(parser.parse_args().tree)
    problems = check(tree)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
