#!/usr/bin/env python3
"""The tree's layers, and the check the build runs on them: every #include
of a source or header in a layer's folder names a folder that layer may see,
quoted or in angle brackets (an angle include counts when its first folder is
one of the tree's: a system header's <sys/...> is not the tree's). The tree's own code includes by path from the root
("shared_region/ring.h") and the public headers as a consumer does
("deskring/deskring.h"), so an include's first folder tells its layer; an
include without a folder is one beside the including file.

usage: layers.py SOURCE_ROOT [STAMP]
Prints one line per include that runs the wrong way and exits 1; with none,
writes STAMP (when given) and exits 0.
"""
import os
import re
import sys

# One row per folder: the folders its files may include from. The producer's
# layers each see the ones below them (support < shared_region < presenter <
# capture < app) and the public header; the consumer library sees only the
# public header and itself; the tools and the GStreamer element see the
# public header and what they are given. Folders without a row (tests/,
# bench/) are not checked: they see what they link.
LAYERS = {
    "support": {"support"},
    "shared_region": {"support", "shared_region", "deskring"},
    "presenter": {"support", "shared_region", "presenter", "deskring"},
    "capture": {"support", "shared_region", "presenter", "capture", "deskring"},
    "app": {"support", "shared_region", "presenter", "capture", "app", "deskring"},
    "consumer": {"consumer", "deskring"},
    "tools": {"tools", "deskring"},
    "gst": {"gst", "deskring"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')
# The folders an angle include may name of the tree: the layers and the
# public headers' folder.
TREE = set(LAYERS) | {"deskring"}
SOURCES = (".c", ".cpp", ".h", ".hpp")


def violations(root):
    """(path, line number, include, folder) of each include that runs the wrong way."""
    found = []
    for layer, allowed in sorted(LAYERS.items()):
        top = os.path.join(root, layer)
        for dirpath, dirnames, filenames in os.walk(top):
            dirnames.sort()
            for name in sorted(filenames):
                if not name.endswith(SOURCES):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        include = m.group(1) or m.group(2)
                        if "/" not in include:
                            continue
                        folder = include.split("/")[0]
                        if m.group(2) is not None and folder not in TREE:
                            continue
                        if folder not in allowed:
                            found.append((os.path.relpath(path, root), number, include, layer))
    return found


def main(argv):
    if len(argv) not in (2, 3):
        print("usage: layers.py SOURCE_ROOT [STAMP]", file=sys.stderr)
        return 2
    bad = violations(argv[1])
    for path, number, include, layer in bad:
        print('%s:%d: layers: %s may not include "%s" (it sees %s)'
              % (path, number, layer, include, ", ".join(sorted(LAYERS[layer]))))
    if bad:
        return 1
    if len(argv) == 3:
        with open(argv[2], "w", encoding="utf-8") as f:
            f.write("layers checked\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
