#!/usr/bin/env python3
"""The layers as the compiler holds them: a copy of the source tree in which
one layer's source includes a folder above it (directly, or through a header
of its own folder) fails to compile ("No such file": the layer's include view
has no such folder), and the build's include check refuses it too, naming the
file; the same copy without the probe compiles that source and passes the
check.

usage: layers_build_probe.py SOURCE_ROOT native|cross
cross configures with the MinGW-w64 toolchain file (the producer's layers are
built only there); native, the host compiler (the consumer library).
"""
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

# (build, source whose compile is probed, probe header written beside the
# tree's files or None, the include that runs up)
CASES = [
    ("cross", "support/log.cpp", "support/probe.h", "<capture/dda.h>"),
    ("cross", "presenter/presenter.cpp", None, '"capture/gdi.h"'),
    ("cross", "shared_region/ring.cpp", None, '"presenter/presenter.h"'),
    ("native", "consumer/deskring_log.cpp", "consumer/probe.h", '"support/log.h"'),
]


def source_copy(src, dst):
    """The tree's sources: everything but .git and the build trees at its top."""
    def skip(folder, names):
        if Path(folder).resolve() != src:
            return []
        return [n for n in names if n == ".git" or (Path(folder) / n / "CMakeCache.txt").exists()]
    shutil.copytree(src, dst, ignore=skip, symlinks=True)


def run(args, cwd=None):
    r = subprocess.run(args, cwd=cwd, capture_output=True, text=True)
    return r.returncode, r.stdout + r.stderr


def main():
    src = Path(sys.argv[1]).resolve()
    build = sys.argv[2]
    cases = [c for c in CASES if c[0] == build]
    obj = ".obj" if build == "cross" else ".o"
    failures = 0

    def report(ok, what, said=""):
        nonlocal failures
        print("%s: %s%s" % ("ok" if ok else "FAIL", what, "" if ok else ":\n" + said[-3000:]))
        failures += not ok

    with tempfile.TemporaryDirectory() as tmp:
        tree = Path(tmp) / "src"
        out = Path(tmp) / "build"
        source_copy(src, tree)
        configure = ["cmake", "-S", str(tree), "-B", str(out), "-G", "Unix Makefiles",
                     "-DCMAKE_BUILD_TYPE=Release", "-DDESKRING_TESTS=OFF",
                     "-DDESKRING_BUILD_TOOLS=OFF", "-DDESKRING_BUILD_BENCH=OFF"]
        if build == "cross":
            configure.append("-DCMAKE_TOOLCHAIN_FILE=%s" % (tree / "cmake" / "mingw-w64-x86_64.cmake"))
        rc, said = run(configure)
        report(rc == 0, "configure (%s)" % build, said)
        if rc:
            return 1

        def compile_source(source):
            return run(["make", "-C", str(out), source + obj])

        def check():
            return run(["make", "-C", str(out), "dr_layers"])

        for _, source, header, include in cases:
            path = tree / source
            kept = path.read_text(encoding="utf-8")
            line = "#include %s\n" % include
            if header:
                (tree / header).write_text("// probe\n" + line, encoding="utf-8")
                path.write_text('#include "%s"\n' % header + kept, encoding="utf-8")
                names = header
            else:
                path.write_text(line + kept, encoding="utf-8")
                names = source
            what = "%s including %s%s" % (source, include, " through " + header if header else "")
            rc, said = compile_source(source)
            report(rc != 0 and "No such file" in said and include[1:-1] in said, what + ": the compile fails", said)
            rc, said = check()
            report(rc != 0 and ("%s:" % names) in said and "layers:" in said and include[1:-1] in said,
                   what + ": the check refuses it", said)
            path.write_text(kept, encoding="utf-8")
            if header:
                (tree / header).unlink()
            rc, said = compile_source(source)
            report(rc == 0, "%s without the probe compiles" % source, said)
        rc, said = check()
        report(rc == 0, "the copy without probes passes the check", said)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
