#!/usr/bin/env python3
"""Reads the application manifest out of a built program's resources (the PE
file's resource directory, type RT_MANIFEST) and checks what Windows takes
from it: per-monitor-v2 DPI awareness with the per-monitor and system-aware
forms behind it, and the supported Windows versions (7, 8, 8.1, 10/11).

usage: manifest_check.py PROGRAM.exe...   exit 0 when every program passes."""
import struct
import sys
import xml.etree.ElementTree as ET

RT_MANIFEST = 24
WINDOWS_2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"
WINDOWS_2005 = "{http://schemas.microsoft.com/SMI/2005/WindowsSettings}"
COMPAT = "{urn:schemas-microsoft-com:compatibility.v1}"
SUPPORTED_OS = {
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": "Windows 10/11",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "Windows 8.1",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "Windows 8",
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "Windows 7",
}


def manifests(image):
    """Every RT_MANIFEST resource of a PE image, as bytes."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    if image[pe:pe + 4] != b"PE\0\0":
        raise ValueError("not a PE file")
    sections = struct.unpack_from("<H", image, pe + 6)[0]
    opt_size = struct.unpack_from("<H", image, pe + 20)[0]
    opt = pe + 24
    magic = struct.unpack_from("<H", image, opt)[0]
    dirs = opt + (112 if magic == 0x20B else 96)
    rsrc_rva, rsrc_size = struct.unpack_from("<II", image, dirs + 2 * 8)
    if rsrc_rva == 0:
        return []
    table = opt + opt_size
    spans = []
    for i in range(sections):
        vsize, vaddr, rawsize, rawptr = struct.unpack_from("<IIII", image, table + i * 40 + 8)
        spans.append((vaddr, max(vsize, rawsize), rawptr))

    def offset(rva):
        for vaddr, size, rawptr in spans:
            if vaddr <= rva < vaddr + size:
                return rawptr + rva - vaddr
        raise ValueError("address %#x outside every section" % rva)

    root = offset(rsrc_rva)

    def entries(at):
        named, ids = struct.unpack_from("<HH", image, at + 12)
        for i in range(named + ids):
            name, target = struct.unpack_from("<II", image, at + 16 + i * 8)
            yield name, target

    found = []

    def leaves(target):
        if target & 0x80000000:
            for _, t in entries(root + (target & 0x7FFFFFFF)):
                yield from leaves(t)
        else:
            rva, size = struct.unpack_from("<II", image, root + target)
            yield image[offset(rva):offset(rva) + size]

    for name, target in entries(root):
        if not name & 0x80000000 and name == RT_MANIFEST:
            found.extend(leaves(target))
    return found


def check(path):
    problems = []
    with open(path, "rb") as f:
        image = f.read()
    found = manifests(image)
    if len(found) != 1:
        return ["%d manifests in the resources, expected 1" % len(found)]
    doc = ET.fromstring(found[0])
    awareness = [e.text.strip() for e in doc.iter(WINDOWS_2016 + "dpiAwareness")]
    forms = [f.strip().lower() for f in awareness[0].split(",")] if awareness else []
    if forms[:2] != ["permonitorv2", "permonitor"]:
        problems.append("dpiAwareness %r, expected 'PerMonitorV2, PerMonitor'" % awareness)
    aware = [e.text.strip().lower() for e in doc.iter(WINDOWS_2005 + "dpiAware")]
    if aware != ["true/pm"]:
        problems.append("dpiAware %r, expected 'true/pm'" % aware)
    ids = {e.get("Id", "").lower() for e in doc.iter(COMPAT + "supportedOS")}
    for guid, name in SUPPORTED_OS.items():
        if guid not in ids:
            problems.append("no supportedOS entry for %s %s" % (name, guid))
    return problems


def main(paths):
    failed = False
    for path in paths:
        try:
            problems = check(path)
        except (OSError, ValueError, struct.error, ET.ParseError) as e:
            problems = ["unreadable: %s" % e]
        for p in problems:
            print("FAIL: %s: %s" % (path, p))
        if not problems:
            print("ok: %s: per-monitor-v2 manifest, Windows 7 to 11" % path)
        failed = failed or bool(problems)
    return 1 if failed or not paths else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
