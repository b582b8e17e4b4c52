"""The package and the library it loads: one version, taken from the
library's header; a library of another major version is refused, with both
versions in the message."""
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import deskring
import deskring._native as n

HEADER = Path(__file__).resolve().parents[2] / "include" / "deskring" / "deskring.h"


def header_version():
    text = HEADER.read_text(encoding="utf-8")
    return ".".join(re.search(r"^#define DESKRING_VERSION_%s (\d+)$" % part, text, re.M).group(1)
                    for part in ("MAJOR", "MINOR", "PATCH"))


def test_the_package_and_the_loaded_library_have_the_headers_version():
    assert deskring.__version__ == header_version()
    assert n.version_string(n.lib().deskring_version_number()) == header_version()


# A stand-in library holding only the version function, of another major
# version: the package must refuse it before looking up anything else.
@pytest.mark.parametrize("number", [10000, 10203, 20000, 990000])
def test_a_library_of_another_major_version_is_refused(tmp_path, number):
    c = tmp_path / "fake.c"
    c.write_text("unsigned deskring_version_number(void) { return %du; }\n" % number)
    lib = tmp_path / "libdeskring_consumer.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(lib), str(c)], check=True)
    env = dict(os.environ, DESKRING_LIBRARY=str(lib))
    probe = "import deskring, deskring._native as n\nn.lib()\n"
    r = subprocess.run([sys.executable, "-c", probe], env=env, capture_output=True, text=True)
    assert r.returncode != 0
    last = r.stderr.strip().splitlines()[-1]
    assert last.startswith("OSError: deskring: the consumer library %s is version %s" % (lib, n.version_string(number)))
    assert "this package is version %s" % deskring.__version__ in last
