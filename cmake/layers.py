#!/usr/bin/env python3
"""The tree's layers, and the check the build runs on them: every quoted
#include of a source or header in a layer's folder names a folder that layer
may see. The tree's own code includes by path from the root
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

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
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
                        if not m or "/" not in m.group(1):
                            continue
                        folder = m.group(1).split("/")[0]
                        if folder not in allowed:
                            found.append((os.path.relpath(path, root), number, m.group(1), layer))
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
