#!/usr/bin/env python3
"""The layering check: reads the quoted include lines of every source file of the tree and
fails on a dependency that the layout forbids, on two headers with the same file name, and on
an include that does not resolve through the include roots.

Usage: check_layering.py [--tree DIR] [--external DIR ...]
  --tree      the source tree (default: two folders above this script)
  --external  a folder of outside headers that quoted includes may name (PostgreSQL's server
              headers for the module layers)
Prints one line per finding and exits 1 when there is any, else 0.
"""
import argparse
import os
import re
import sys

# Includes name their folder from one of these roots: "system/strm_buf.h" is base/system/strm_buf.h.
ROOTS = ["base", "server", "platform", "client", "tools", "tests"]
# Folders with sources; files outside the roots (bench/) find headers of their own folder too.
SOURCE_FOLDERS = ROOTS + ["bench"]
SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp")
SKIPPED = {".git", "build", "build-fuzz", "node_modules"}

SYSTEM = ("base/", "server/", "client/", "tools/")

# (including folder, included folder, reason): dependencies the rules below forbid and the
# layout allows all the same.
EXCEPTIONS = [
    ("platform/setup/", "server/svrsys/",
     "gvbsetup is a program over the server library: it calls the exported creation functions"),
    ("platform/tendr/", "server/tendr/",
     "the start program tendr hands its arguments to S_tendr_main of the per-connection server"),
    ("server/tendr/", "client/",
     "the per-connection server links the client functions it takes (stream plug-ins, coordinate systems)"),
    ("platform/gse/", "base/system/",
     "the spatial types' module links the compressed-feature code so that shapes round-trip exactly"),
]


def under(*folders):
    return lambda folder: folder.startswith(folders)


def exactly(*folders):
    return lambda folder: folder in folders


def either(*tests):
    return lambda folder: any(test(folder) for test in tests)


DATA_ACCESS = under("server/svrsys/layer/", "server/svrsys/catalog/")

# (including file's folder, included header's folder, rule): each forbidden dependency.
RULES = [
    (under("platform/"), under(*SYSTEM), "a platform layer includes none of the system's folders"),
    (under("base/system/"), under("server/", "client/", "tools/"), "base/system includes no server or client code"),
    (under("server/"), under("client/"), "server code never includes client code"),
    (under("client/"), under("server/svrsys/"), "the client never includes the server-side library"),
    (under("client/core/", "client/admin/"), under("client/raster/"),
     "the client library never includes the raster client built over it"),
    (exactly("server/svrsys/"), DATA_ACCESS,
     "the frame calls up into the data access through callback seams, not includes"),
    (under("server/svrsys/shm/"), either(exactly("server/svrsys/"), DATA_ACCESS),
     "shared memory calls up through callback seams, not includes"),
    (under("server/svrsys/layer/"), under("server/svrsys/catalog/"),
     "the layer data access is linked below the catalogue's"),
    (under("server/svrsys/", "server/procedures/"), under("server/tendr/"),
     "the per-connection server sits above the server library; nothing below it includes it"),
    (under("server/procedures/"), under("server/svrsys/"),
     "the stored procedures run inside the database, not over the CLI"),
    (under("tools/"), under("server/"), "the command programs are clients: they include no server code"),
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def source_files(tree):
    for top in SOURCE_FOLDERS:
        base = os.path.join(tree, top)
        for folder, dirs, files in os.walk(base):
            dirs[:] = sorted(d for d in dirs if d not in SKIPPED and not d.startswith("build"))
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(folder, name), tree).replace(os.sep, "/")


def resolve(tree, including, target, externals):
    """The tree path the include names, "" for an outside header, None when it resolves nowhere."""
    parts = including.split("/")
    top = parts[0]
    candidates = [f"{root}/{target}" for root in ROOTS]
    if top not in ROOTS:
        candidates.insert(0, f"{os.path.dirname(including)}/{target}")
    elif top == "tests" and len(parts) > 2 and parts[1] in SOURCE_FOLDERS and parts[1] not in ROOTS:
        # The tests of a folder outside the roots (tests/bench/) find its headers as it does.
        candidates.insert(0, f"{parts[1]}/{target}")
    found = [c for c in candidates if os.path.isfile(os.path.join(tree, c))]
    if found:
        return found[0]
    if any(os.path.isfile(os.path.join(e, target)) for e in externals):
        return ""
    return None


def folder_of(path):
    return os.path.dirname(path) + "/"


def excepted(source, header):
    return any(source.startswith(a) and header.startswith(b) for a, b, _ in EXCEPTIONS)


def violations(source, header):
    """The rules that the include of header by source breaks."""
    return [rule for origin, target, rule in RULES if origin(folder_of(source)) and target(folder_of(header))]


def check(tree, externals):
    findings = []
    headers = {}
    for path in source_files(tree):
        if path.endswith((".h", ".hpp")):
            headers.setdefault(os.path.basename(path), []).append(path)
        with open(os.path.join(tree, path), encoding="utf-8", errors="replace") as text:
            for number, line in enumerate(text, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = match.group(1)
                header = resolve(tree, path, target, externals)
                where = f"{path}:{number}: \"{target}\""
                if header is None:
                    findings.append(f"{where} does not resolve through the include roots ({', '.join(ROOTS)})")
                    continue
                if not header or excepted(path, header):
                    continue
                for rule in violations(path, header):
                    findings.append(f"{where} includes {header}: {rule}")
    for name, paths in sorted(headers.items()):
        if len(paths) > 1:
            findings.append(f"header name {name} is used twice: {', '.join(paths)}")
    return findings


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--tree", default=os.path.normpath(os.path.join(here, "..", "..")))
    parser.add_argument("--external", action="append", default=[])
    args = parser.parse_args()
    findings = check(args.tree, args.external)
    for finding in findings:
        print(finding)
    if findings:
        print(f"layering check: {len(findings)} finding(s)")
        return 1
    print("layering check: clean")
    return 0


if __name__ == "__main__":
    sys.exit(main())
