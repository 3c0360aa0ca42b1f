#!/usr/bin/env python3
"""Keeps the README's list of what the system does not do honest.

The section holds a list and nothing else a reader sees. Every entry ends with one or more
markers in an HTML comment, which a reader of the rendered README does not see:
  <!-- absent: <path> -->      the folder or file that would hold the behaviour does not exist;
  <!-- pinned: Suite.Name -->  a test of the tree shows the limitation as it stands, so the test
                               fails (and the entry must go) once the limitation is lifted.
An entry without a marker, a marker a reader would see (in brackets), text outside the list, a
path that exists, or a pinned test that the tree does not hold fails the check.
"""
import argparse
import pathlib
import re
import sys

SECTION = re.compile(r"^## What the system does not do")
MARKER = re.compile(r"<!--\s*(absent|pinned):\s*(.*?)\s*-->")
VISIBLE_MARKER = re.compile(r"\[(absent|pinned):")
TEST_DEF = re.compile(r"\bTEST(?:_F|_P)?\(\s*(\w+)\s*,\s*(\w+)\s*\)")


def section(readme: str):
    """The lines of the section, without its heading."""
    lines, inside = [], False
    for line in readme.splitlines():
        if line.startswith("## "):
            inside = bool(SECTION.match(line))
            continue
        if inside:
            lines.append(line)
    return lines


def entries(readme: str):
    """The list items of the section, each joined into one line, and the lines outside the list
    that a reader would see (comments of their own and blank lines aside)."""
    items, stray, current, in_comment = [], [], None, False

    def close():
        nonlocal current
        if current is not None:
            items.append(current)
        current = None

    for line in section(readme):
        if in_comment:
            in_comment = "-->" not in line
            continue
        if line.startswith("- "):
            close()
            current = line[2:].strip()
        elif current is not None and line.startswith("  ") and line.strip():
            current += " " + line.strip()
        elif line.startswith("<!--"):
            close()
            in_comment = "-->" not in line
        elif not line.strip():
            close()
        else:
            close()
            stray.append(line)
    close()
    return items, stray


def defined_tests(tree: pathlib.Path):
    names = set()
    for path in (tree / "tests").rglob("*.cpp"):
        for suite, name in TEST_DEF.findall(path.read_text(errors="replace")):
            names.add(f"{suite}.{name}")
    return names


def check(tree: pathlib.Path):
    readme = (tree / "README.md").read_text()
    items, stray = entries(readme)
    problems = [f"text outside the list: {line[:80]}" for line in stray]
    if not items:
        problems.append("the README has no list under '## What the system does not do'")
    tests = None
    for item in items:
        if VISIBLE_MARKER.search(item):
            problems.append(f"a marker the reader sees (write it as an HTML comment): {item[:80]}")
        markers = MARKER.findall(item)
        if not markers:
            problems.append(f"entry without a marker: {item[:80]}")
        for kind, value in markers:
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
