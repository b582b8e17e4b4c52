#!/usr/bin/env python3
"""Every line the program can log appears in the README's table of log lines,
and the table names no line the program cannot write."""
import pathlib
import re
import sys

src = pathlib.Path(sys.argv[1])
code_lines = set()
for folder in ("app", "shared_region", "presenter", "capture", "support"):
    for f in (src / folder).rglob("*.cpp"):
        text = f.read_text(encoding="utf-8")
        # log_line("...") with the format possibly split over adjacent literals
        for m in re.finditer(r'log_line\(\s*((?:"(?:[^"\\]|\\.)*"\s*)+)', text):
            parts = re.findall(r'"((?:[^"\\]|\\.)*)"', m.group(1))
            fmt = "".join(parts)
            fmt = fmt.encode("latin-1", "backslashreplace").decode("unicode_escape").encode("latin-1").decode("utf-8")
            code_lines.add(fmt.rstrip("\n"))

readme = (src / "README.md").read_text(encoding="utf-8")
table = set(re.findall(r"^\| `([^`]+)` \|", readme, re.M))

missing = sorted(code_lines - table)
extra = sorted(table - code_lines)
for line in missing:
    print("not in the README's table:", line)
for line in extra:
    print("in the README's table but not in the code:", line)
print("%d log lines in the code, %d in the table" % (len(code_lines), len(table)))
sys.exit(1 if missing or extra or not code_lines else 0)
