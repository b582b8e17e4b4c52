#!/usr/bin/env python3
"""The shared consumer library exports exactly the functions its C header
declares with DESKRING_API: none missing, nothing else.

usage: consumer_exports_check.py HEADER LIBRARY.so
"""
import re
import subprocess
import sys


def main():
    header, lib = sys.argv[1], sys.argv[2]
    text = open(header, encoding="utf-8").read()
    declared = set(re.findall(r"DESKRING_API\s+[^;(]*?\b(deskring_\w+)\s*\(", text))
    out = subprocess.run(["nm", "-D", "--defined-only", lib], capture_output=True, text=True, check=True).stdout
    exported = {line.split()[-1] for line in out.splitlines() if line.split() and line.split()[1] in "TtWiDB"}
    missing = sorted(declared - exported)
    extra = sorted(exported - declared)
    for name in missing:
        print("declared, not exported:", name)
    for name in extra:
        print("exported, not declared:", name)
    print("%d functions declared, %d symbols exported" % (len(declared), len(exported)))
    return 1 if missing or extra or not declared else 0


if __name__ == "__main__":
    sys.exit(main())
