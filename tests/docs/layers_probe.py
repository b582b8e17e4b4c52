#!/usr/bin/env python3
"""The build's layer check (cmake/layers.py) on probe trees: a file placed in
one layer's folder that includes another's (quoted, or in angle brackets naming
one of the tree's folders) fails the check, naming the file,
its line and the include, exactly when the layers' table forbids the arrow;
and the real tree passes.

usage: layers_probe.py SOURCE_ROOT
"""
import subprocess
import sys
import tempfile
from pathlib import Path

# (file placed in the probe tree, the include it holds, whether the check passes)
CASES = [
    ("support/probe.cpp", "presenter/presenter.h", False),
    ("shared_region/probe.h", "capture/dda.h", False),
    ("presenter/probe.cpp", "capture/gdi.h", False),
    ("capture/probe.cpp", "app/entry.h", False),
    ("consumer/probe.cpp", "shared_region/ring.h", False),
    ("consumer/sub/probe.h", "support/log.h", False),
    ("tools/peek/probe.cpp", "consumer/deskring_consumer.h", False),
    ("gst/probe.c", "presenter/presenter.h", False),
    ("presenter/probe.cpp", "shared_region/ring.h", True),
    ("app/probe.cpp", "capture/dda.h", True),
    ("capture/probe.cpp", "deskring/contract.h", True),
    ("consumer/probe.cpp", "deskring/deskring.h", True),
    ("support/probe.cpp", "log.h", True),  # beside the file
    ("tests/probe.cpp", "app/entry.h", True),  # the tests see everything
    # Angle includes count when they name one of the tree's folders.
    ("support/probe.cpp", "<capture/dda.h>", False),
    ("shared_region/probe.h", "<presenter/presenter.h>", False),
    ("gst/probe.c", "<gst/video/video.h>", True),
    ("consumer/probe.cpp", "<sys/mman.h>", True),  # a system header
    ("support/probe.cpp", "<windows.h>", True),
]


def check(root):
    return subprocess.run([sys.executable, str(SCRIPT), str(root)], capture_output=True, text=True)


def main():
    global SCRIPT
    src = Path(sys.argv[1]).resolve()
    SCRIPT = src / "cmake" / "layers.py"
    failures = 0
    for path, include, passes in CASES:
        with tempfile.TemporaryDirectory() as tmp:
            f = Path(tmp) / path
            f.parent.mkdir(parents=True)
            spelled = include if include.startswith("<") else '"%s"' % include
            f.write_text('// probe\n#include %s\n' % spelled)
            r = check(tmp)
            want = 0 if passes else 1
            said = "%s:2:" % path
            ok = r.returncode == want and (passes or (said in r.stdout and include.strip("<>") in r.stdout))
            print("%s: %s including \"%s\": exit %d%s" % ("ok" if ok else "FAIL", path, include, r.returncode,
                                                       "" if ok else ", said: " + (r.stdout + r.stderr).strip()))
            failures += not ok
    r = check(src)
    ok = r.returncode == 0
    print("%s: the tree itself%s" % ("ok" if ok else "FAIL", "" if ok else ": " + r.stdout.strip()))
    failures += not ok
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
