"""The package's build backend: setuptools' own, after a look at what the
build needs, so that a missing piece is named with what provides it instead
of surfacing later as an obscure pip or setuptools line ("invalid command
'bdist_wheel'", "No matching distribution found for setuptools>=61").

The build needs, importable by the interpreter that builds: setuptools
(61 or later), wheel and numpy. Nothing is downloaded: pyproject.toml asks
pip for no build requirements, so a build in pip's isolated environment
(pip install without --no-build-isolation) reaches this check too and is
told to use the interpreter's own packages.

Threads: pip's build subprocess, one thread.
"""
import importlib
import sys

# name, lowest version, Debian package
NEEDED = [
    ("setuptools", (61,), "python3-setuptools"),
    ("wheel", None, "python3-wheel"),
    ("numpy", None, "python3-numpy"),
]


def _version(text):
    parts = []
    for p in str(text).split("."):
        digits = "".join(c for c in p if c.isdigit())
        if not digits:
            break
        parts.append(int(digits))
    return tuple(parts)


def _isolated():
    """True inside pip's isolated build environment (it hides the
    interpreter's site-packages and puts its own prefix first)."""
    return any("pip-build-env-" in p for p in sys.path)


def missing_report(import_module=importlib.import_module, isolated=None):
    """The lines that say what is missing and what provides it; [] when the
    build can go on."""
    if isolated is None:
        isolated = _isolated()
    lines = []
    for name, lowest, debian in NEEDED:
        try:
            mod = import_module(name)
        except ImportError:
            lines.append("deskring: %s is missing for %s (Debian: %s)" % (name, sys.executable, debian))
            continue
        if lowest and _version(getattr(mod, "__version__", "0")) < lowest:
            lines.append("deskring: %s %s is too old for %s, %s or later is needed (Debian: %s)"
                         % (name, getattr(mod, "__version__", "?"), sys.executable,
                            ".".join(str(v) for v in lowest), debian))
    if lines:
        if isolated:
            lines.append("deskring: pip is building in an isolated environment, which hides the interpreter's "
                         "packages: add --no-build-isolation (pip install --no-build-isolation ./python)")
        elif sys.prefix != getattr(sys, "base_prefix", sys.prefix):
            lines.append("deskring: in a virtual environment, Debian's packages are visible only when it was made "
                         "with --system-site-packages (/usr/bin/python3 -m venv --system-site-packages DIR)")
        else:
            lines.append("deskring: install those packages, or build with /usr/bin/python3, Debian's interpreter "
                         "that has them")
    return lines


def _check():
    lines = missing_report()
    if lines:
        sys.stderr.write("\n".join(lines) + "\n")
        sys.stderr.flush()
        raise SystemExit(1)


def _backend():
    _check()
    return importlib.import_module("setuptools.build_meta")


def get_requires_for_build_wheel(config_settings=None):
    return _backend().get_requires_for_build_wheel(config_settings)


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    return _backend().prepare_metadata_for_build_wheel(metadata_directory, config_settings)


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _backend().build_wheel(wheel_directory, config_settings, metadata_directory)


def get_requires_for_build_sdist(config_settings=None):
    return _backend().get_requires_for_build_sdist(config_settings)


def build_sdist(sdist_directory, config_settings=None):
    return _backend().build_sdist(sdist_directory, config_settings)
