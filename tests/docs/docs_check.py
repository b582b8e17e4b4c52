#!/usr/bin/env python3
"""Every line the program can log appears in the README's table of log lines,
and the table names no line the program cannot write."""
import pathlib
import re
import sys

src = pathlib.Path(sys.argv[1])
LITERALS = r'((?:"(?:[^"\\]|\\.)*"\s*)+)'  # one C string, possibly split over adjacent literals


def literal(group):
    text = "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', group))
    return text.encode("latin-1", "backslashreplace").decode("unicode_escape").encode("latin-1").decode("utf-8")


# log_os_error(form, code, then, what_fmt, ...) writes "<what> failed (<code>[: <text>])<then>"
CODE_FORMS = {"LOG_CODE": "(%lu)", "LOG_CODE_TEXT": "(%lu: %s)", "LOG_HRESULT_TEXT": "(0x%08lx: %s)"}

code_lines = set()
for folder in ("app", "shared_region", "presenter", "capture", "support"):
    for f in (src / folder).rglob("*.cpp"):
        text = f.read_text(encoding="utf-8")
        for m in re.finditer(r'log_line\(\s*' + LITERALS, text):
            code_lines.add(literal(m.group(1)).rstrip("\n"))
        for m in re.finditer(r'log_os_error\(\s*(LOG_\w+)\s*,\s*[^,]+,\s*' + LITERALS + r',\s*' + LITERALS, text):
            form, then, what = m.group(1), literal(m.group(2)), literal(m.group(3))
            code_lines.add(what + " failed " + CODE_FORMS[form] + then)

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
