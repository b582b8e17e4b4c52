"""Build step of the Python package: puts the consumer library
(libdeskring_consumer.so, or deskring_consumer.dll on Windows) inside the
package, so `pip install ./python` gives a working install in one command.

The library is, in this order:
  - the file named by $DESKRING_LIBRARY (e.g. build-native/libdeskring_consumer.so
    from `make build`), copied as it is;
  - otherwise built from this source tree (the directory above python/) with
    CMake and the host compiler: `cmake -DDESKRING_TESTS=OFF`, target
    dr_consumer_shared, in the build step's temporary directory.
"""
import importlib.util
import os
import shutil
import subprocess
import sys

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.dist import Distribution

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_TREE = os.path.dirname(HERE)
if sys.platform == "win32":
    LIBRARY_NAME = "deskring_consumer.dll"
elif sys.platform == "darwin":
    LIBRARY_NAME = "libdeskring_consumer.dylib"
else:
    LIBRARY_NAME = "libdeskring_consumer.so"


class Progress:
    """Runs the CMake steps with their output on standard error (pip shows it
    with -v, or when the build fails) and their progress ("[ 42%] ...") on
    the terminal as they come: pip keeps a build's output to itself until it
    ends, and the library takes a while to compile."""

    def __init__(self):
        try:
            self.tty = open("/dev/tty", "w") if sys.platform != "win32" else None
        except OSError:
            self.tty = None

    def say(self, text):
        if self.tty:
            self.tty.write("deskring: %s\n" % text)
            self.tty.flush()

    def run(self, cmd):
        self.say("running " + " ".join(cmd[:2]) + " ...")
        p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
        for line in p.stdout:
            sys.stderr.write(line)
            sys.stderr.flush()
            if line.startswith("[") and "%]" in line[:8]:
                self.say("building the consumer library " + line.rstrip())
        if p.wait() != 0:
            raise SystemExit("deskring: %s failed with status %d (its output is above; pip install -v shows it "
                             "as it comes)" % (" ".join(cmd), p.returncode))

    def close(self):
        if self.tty:
            self.tty.close()
            self.tty = None
def library_version():
    """The version of the consumer library in this source tree, from its
    header: the package has the same version (read by the package's own
    reader, loaded by its path: the package itself is not imported here)."""
    found = importlib.util.spec_from_file_location("deskring_header", os.path.join(HERE, "deskring", "_header.py"))
    reader = importlib.util.module_from_spec(found)
    found.loader.exec_module(reader)
    return reader.header_version(os.path.join(SOURCE_TREE, "include", "deskring", "deskring.h"))


def build_library(build_temp):
    """Builds the shared consumer library from the source tree; its path."""
    if not os.path.exists(os.path.join(SOURCE_TREE, "include", "deskring", "deskring.h")):
        sys.exit("deskring: no consumer library sources in %s; set DESKRING_LIBRARY to a built %s"
                 % (SOURCE_TREE, LIBRARY_NAME))
    out = os.path.join(build_temp, "deskring-consumer")
    progress = Progress()
    try:
        # The build's include check runs on Python 3: this interpreter, not
        # whichever python3 comes first on PATH.
        progress.run(["cmake", "-S", SOURCE_TREE, "-B", out, "-DCMAKE_BUILD_TYPE=Release", "-DDESKRING_TESTS=OFF",
                      "-DPython3_EXECUTABLE=" + sys.executable])
        progress.run(["cmake", "--build", out, "--target", "dr_consumer_shared", "--config", "Release",
                      "-j", str(os.cpu_count() or 2)])
    finally:
        progress.close()
    for root, _, files in os.walk(out):
        if LIBRARY_NAME in files:
            return os.path.join(root, LIBRARY_NAME)
    sys.exit("deskring: the build made no %s" % LIBRARY_NAME)


class build_py_with_library(build_py):
    def run(self):
        super().run()
        source = os.environ.get("DESKRING_LIBRARY")
        if source:
            if not os.path.isfile(source):
                sys.exit("deskring: DESKRING_LIBRARY=%s is not a file" % source)
        else:
            build_temp = self.get_finalized_command("build").build_temp
            source = build_library(os.path.abspath(build_temp))
        target = os.path.join(self.build_lib, "deskring", LIBRARY_NAME)
        self.mkpath(os.path.dirname(target))
        shutil.copyfile(source, target)
        print("deskring: %s -> %s" % (source, target))
        # The version the package expects of the library it loads.
        with open(os.path.join(self.build_lib, "deskring", "_version.py"), "w", encoding="utf-8") as f:
            f.write('"""Written by setup.py from the consumer library\'s header."""\nVERSION = "%s"\n'
                    % library_version())


class BinaryDistribution(Distribution):
    """The wheel carries a native library: tag it for this platform."""

    def has_ext_modules(self):
        return True


setup(version=library_version(), cmdclass={"build_py": build_py_with_library}, distclass=BinaryDistribution)
