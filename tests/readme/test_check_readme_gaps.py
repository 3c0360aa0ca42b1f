#!/usr/bin/env python3
"""The README check on small trees: honest lists pass, dishonest ones are found."""
import pathlib
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from check_readme_gaps import check  # noqa: E402

CASES = [
    # (readme list, files in the tree, expected problem fragments)
    ("- a thing <!-- absent: server/x -->\n", {}, []),
    ("- a thing <!-- absent: server/x -->\n", {"server/x/a.cpp": ""}, ["present: server/x"]),
    ("- a limit\n  on two lines\n  <!-- pinned: Limit.Holds -->\n",
     {"tests/t.cpp": "TEST(Limit, Holds) {}"}, []),
    ("- a limit <!-- pinned: Limit.Gone -->\n", {"tests/t.cpp": "TEST_F(Limit, Holds) {}"},
     ["not in the tree: Limit.Gone"]),
    ("- no marker at all\n", {}, ["without a marker"]),
    ("- a limit\n- another <!-- pinned: Limit.Holds -->\n", {"tests/t.cpp": "TEST(Limit, Holds) {}"},
     ["without a marker: a limit"]),
    # The marker in brackets shows to the reader.
    ("- a limit [pinned: Limit.Holds]\n", {"tests/t.cpp": "TEST(Limit, Holds) {}"},
     ["marker the reader sees", "without a marker"]),
    # Only the list: a comment of its own is skipped, a paragraph is not.
    ("<!-- how the list is kept:\n     - not an entry -->\n\n- a limit <!-- pinned: Limit.Holds -->\n",
     {"tests/t.cpp": "TEST(Limit, Holds) {}"}, []),
    ("How this list is kept.\n\n- a limit <!-- pinned: Limit.Holds -->\n",
     {"tests/t.cpp": "TEST(Limit, Holds) {}"}, ["outside the list: How this list"]),
    ("", {}, ["has no list"]),
]


def main():
    failures = 0
    for listing, files, expected in CASES:
        with tempfile.TemporaryDirectory() as tmp:
            tree = pathlib.Path(tmp)
            (tree / "tests").mkdir()
            for name, text in files.items():
                (tree / name).parent.mkdir(parents=True, exist_ok=True)
                (tree / name).write_text(text)
            (tree / "README.md").write_text(
                "# t\n\n## What the system does not do\n\n" + listing + "\n## Next\n- x\n")
            problems = check(tree)
            ok = len(problems) == len(expected) and all(
                any(e in p for p in problems) for e in expected)
            if not ok:
                failures += 1
                print(f"case {listing!r}: expected {expected}, got {problems}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
