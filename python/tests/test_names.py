"""The names of the contract's values, wherever they are printed, are the
library's (deskring_status_name and the others, from the contract's lists):
the names expected here are read from include/deskring/contract.h itself,
and every value of each list is tried, with values no list has ("unknown"),
through the library, the package's status() and the native deskring-peek
reading this process's memory."""
import os
import re
import subprocess

import numpy as np
import pytest

import deskring
from deskring import _native as n

from contract_sizes import ALIGN, CONTRACT, CONTROL_OFFSET as CONTROL, REGION_BYTES

UNKNOWN = [None, 99, 0xFFFFFFFF]  # None: the value just past the list


def contract_list(kind):
    text = CONTRACT.read_text(encoding="utf-8")
    body = re.search(r"#define DESKRING_CONTRACT_%s_LIST\(X\)((?:.*\\\n)*.*)" % kind, text).group(1)
    names = {int(v): name for v, name in re.findall(r"X\((\d+),\s*\w+,\s*(\w+),", body)}
    if kind == "BACKEND":
        names[0] = "none"
    assert names and sorted(names) == list(range(len(names)))
    return names


def cases(kind):
    """(value, expected name) for every value of the list and a few it lacks."""
    names = contract_list(kind)
    out = sorted(names.items())
    for v in UNKNOWN:
        out.append((len(names) if v is None else v, "unknown"))
    return out


LIBRARY = {"STATUS": "deskring_status_name", "ERROR": "deskring_error_name", "BACKEND": "deskring_backend_name",
           "COMMAND": "deskring_command_name"}


@pytest.mark.parametrize("kind", sorted(LIBRARY))
def test_the_library_names_every_value_as_the_list_does(kind):
    fn = getattr(n.lib(), LIBRARY[kind])
    assert [(v, fn(v).decode()) for v, _ in cases(kind)] == cases(kind)


class AlignedRegion:
    """A region at a 2 MiB boundary of this process's memory (as a producer
    has it), so the native deskring-peek can attach to it by pid and address."""

    def __init__(self):
        self.buf = np.zeros(REGION_BYTES + ALIGN, dtype=np.uint8)
        skip = -self.buf.ctypes.data % ALIGN
        self.mem = self.buf[skip:skip + REGION_BYTES]
        self.base = self.mem.ctypes.data
        self.hdr = n.ProducerHeader.from_buffer(self.mem)
        self.ctl = n.ControlBlock.from_buffer(self.mem, CONTROL)
        self.hdr.contract_version = 1
        self.hdr.latest_slot = n.NO_SLOT


@pytest.fixture(scope="module")
def region():
    r = AlignedRegion()
    with deskring.attach_memory(r.mem) as p:
        yield r, p


def peek(region, *args):
    native = os.environ.get("DESKRING_NATIVE_BUILD")
    if not native:
        pytest.fail("DESKRING_NATIVE_BUILD is not set: run through make test")
    return subprocess.run([os.path.join(native, "deskring-peek"), "--pid", str(os.getpid()), "--addr",
                           "%x" % region.base] + list(args), capture_output=True, text=True, timeout=30)


def kv(text, key):
    return re.findall(r"^%s=(.*)$" % key, text, re.M)


@pytest.mark.parametrize("kind,field,key", [("STATUS", "status", "status_name"), ("ERROR", "error", "error_name"),
                                            ("BACKEND", "backend_id", "backend_name")])
def test_status_and_peek_name_every_header_value_as_the_library(region, kind, field, key):
    r, p = region
    peek_key = key  # the same names in both
    for value, name in cases(kind):
        setattr(r.hdr, field, value)
        out = peek(r, "status", "--interval-ms", "1")
        if name == "unknown" and kind in ("STATUS", "BACKEND"):
            # Not a contract value: neither reads the header as a contract.
            with pytest.raises(deskring.NotAContract):
                p.status()
            assert out.returncode != 0 and kv(out.stdout, peek_key) == [], out.stdout
        else:
            assert p.status()[key] == name, value
            assert out.returncode == 0, out.stderr
            assert kv(out.stdout, field) == [str(value)] and kv(out.stdout, peek_key) == [name], out.stdout
    setattr(r.hdr, field, 0)


def test_command_names_as_the_library(region):
    r, p = region
    for value, name in cases("COMMAND"):
        r.ctl.command = value
        assert p.status()["control"]["command_name"] == name, value
    # What deskring-peek writes it names: every command it can write.
    for flag, value in (("--stop", 0), ("--run", 1), ("--pause", 2)):
        out = peek(r, "control", flag, "--timeout-ms", "1")
        assert kv(out.stdout, "command") == [str(value)], out.stdout + out.stderr
        assert kv(out.stdout, "command_name") == [contract_list("COMMAND")[value]], out.stdout
        assert r.ctl.command == value


def capture_flag_list():
    """{bit: (NAME, name)} of DESKRING_CONTRACT_CAPTURE_FLAG_LIST."""
    text = CONTRACT.read_text(encoding="utf-8")
    body = re.search(r"#define DESKRING_CONTRACT_CAPTURE_FLAG_LIST\(X\)((?:.*\\\n)*.*)", text).group(1)
    bits = {int(v, 16): (big, name) for v, big, name in re.findall(r"X\((0x[0-9a-fA-F]+)u?,\s*(\w+),\s*(\w+),", body)}
    assert bits and all(b and b & (b - 1) == 0 for b in bits), bits
    return bits


def test_capture_flags_are_named_bit_by_bit_as_the_list_does():
    bits = capture_flag_list()
    fn = n.lib().deskring_capture_flag_name
    assert [(b, fn(b).decode()) for b in sorted(bits)] == [(b, bits[b][1]) for b in sorted(bits)]
    for v in (0, 0x3, 0x200, 0x80000000, 0xFFFFFFFF):
        assert fn(v) == b"unknown", hex(v)
    # The package's constants are the list's.
    for b, (big, _) in bits.items():
        assert getattr(deskring, "CAPTURE_" + big) == b, big


def test_status_and_peek_show_capture_flags_by_name(region):
    r, p = region
    cases = [(0, [], "none"), (0x1 | 0x2, ["blocked", "no_access"], "blocked,no_access"),
             (0x100, ["protected"], "protected"), (0x1 | 0x10 | 0x100, ["blocked", "failing", "protected"],
                                                   "blocked,failing,protected"),
             (0x201, ["blocked", "0x200"], "blocked,0x200")]
    for flags, listed, printed in cases:
        r.hdr.capture_flags = flags
        s = p.status()
        assert (s["capture_flags"], s["capture_flags_names"]) == (flags, listed)
        out = peek(r, "status", "--interval-ms", "1")
        assert out.returncode == 0, out.stderr
        assert kv(out.stdout, "capture_flags") == [str(flags)], out.stdout
        assert kv(out.stdout, "capture_flags_names") == [printed], out.stdout
    r.hdr.capture_flags = 0
