"""The consumer library's version as its header writes it
(DESKRING_VERSION_MAJOR, _MINOR, _PATCH in include/deskring/deskring.h): read
by setup.py for the package's version, and by the package itself when it runs
from the source tree. Standard library only."""


def header_version(path):
    """"MAJOR.MINOR.PATCH" of the header at `path`."""
    parts = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            words = line.split()
            if len(words) == 3 and words[0] == "#define" and words[1].startswith("DESKRING_VERSION_"):
                parts[words[1][len("DESKRING_VERSION_"):]] = words[2]
    return "%s.%s.%s" % (parts["MAJOR"], parts["MINOR"], parts["PATCH"])
