#!/usr/bin/env python3
"""docs/contract.md's tables of values hold exactly the rows of the contract's
lists (DESKRING_CONTRACT_<KIND>_LIST in include/deskring/contract.h): value, name and
meaning, in the list's order; backend_id's table begins with 0 `none`."""
import pathlib
import re
import sys

src = pathlib.Path(sys.argv[1])
header = (src / "include" / "deskring" / "contract.h").read_text(encoding="utf-8")
doc = (src / "docs" / "contract.md").read_text(encoding="utf-8")

# The documented table of each kind: the table after its "`field` (...):" line.
FIELDS = {"STATUS": "status", "ERROR": "error", "BACKEND": "backend_id", "COMMAND": "command",
          "CAPTURE_FLAG": "capture_flags"}
ROW = re.compile(r'X\((0x[0-9a-fA-F]+u?|\d+),\s*(\w+),\s*(\w+),\s*\\?\s*"((?:[^"\\]|\\.)*)"\)')

bad = 0
for kind, field in FIELDS.items():
    m = re.search(r"#define DESKRING_CONTRACT_%s_LIST\(X\)((?:.*\\\n)*.*)" % kind, header)
    if not m:
        print("no DESKRING_CONTRACT_%s_LIST in contract.h" % kind)
        bad += 1
        continue
    rows = [(int(v.rstrip("u"), 0), name, meaning) for v, _, name, meaning in ROW.findall(m.group(1))]
    if kind == "BACKEND":
        rows.insert(0, (0, "none", "no backend started yet"))
    t = re.search(r"^`%s` \([^\n]*\):\n\n\| Value \| Name \| Meaning \|\n\|---\|---\|---\|\n((?:\|.*\|\n)+)" % field,
                  doc, re.M)
    if not t:
        print("docs/contract.md has no table of `%s` values" % field)
        bad += 1
        continue
    documented = [(int(v, 0), name, meaning.strip())
                  for v, name, meaning in re.findall(r"^\| (0x[0-9a-fA-F]+|\d+) \| `(\w+)` \| (.*) \|$", t.group(1), re.M)]
    if documented != rows or not rows:
        bad += 1
        print("`%s`: the list has" % field)
        for r in rows:
            print("   ", r)
        print("  the document has")
        for r in documented:
            print("   ", r)
    else:
        print("`%s`: %d values agree" % (field, len(rows)))
sys.exit(1 if bad else 0)
