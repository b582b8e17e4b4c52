#!/usr/bin/env python3
"""The programs a user runs from a folder import no DLL that the platform would
look for in that folder first: every "DLL Name:" of their import tables is one
of the platform's known DLLs, which are only ever loaded from the system
directory. usage: imports_check.py OBJDUMP EXE..."""
import subprocess
import sys

# The platform's KnownDLLs (HKLM\SYSTEM\CurrentControlSet\Control\Session
# Manager\KnownDLLs on current Windows), plus ntdll, which is always loaded
# first and from the system directory.
KNOWN = {
    "advapi32.dll", "clbcatq.dll", "combase.dll", "comdlg32.dll", "coml2.dll", "difxapi.dll", "gdi32.dll",
    "gdiplus.dll", "imagehlp.dll", "imm32.dll", "kernel32.dll", "msctf.dll", "msvcrt.dll", "normaliz.dll",
    "nsi.dll", "ntdll.dll", "ole32.dll", "oleaut32.dll", "psapi.dll", "rpcrt4.dll", "sechost.dll",
    "setupapi.dll", "shcore.dll", "shell32.dll", "shlwapi.dll", "user32.dll", "wldap32.dll", "ws2_32.dll",
}

objdump = sys.argv[1]
bad = 0
for exe in sys.argv[2:]:
    out = subprocess.run([objdump, "-p", exe], check=True, capture_output=True, text=True).stdout
    names = [l.split("DLL Name:", 1)[1].strip() for l in out.splitlines() if "DLL Name:" in l]
    if not names:
        print("FAIL: %s: no import table found" % exe)
        bad = 1
        continue
    others = [n for n in names if n.lower() not in KNOWN]
    for n in others:
        print("FAIL: %s imports %s, which is not a known DLL: a copy beside the program would be loaded" % (exe, n))
    if not others:
        print("ok: %s imports only known DLLs: %s" % (exe, ", ".join(names)))
    bad |= bool(others)
sys.exit(bad)
