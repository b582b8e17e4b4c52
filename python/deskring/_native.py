"""ctypes declarations of the consumer library's C interface (include/deskring/deskring.h).

Everything that touches the producer's memory goes through this library: the
sequence-counter reads of frames, the control writes and their
acknowledgement, process and region discovery. This module only loads the
library and declares its functions and records.

Which library: $DESKRING_LIBRARY when set (a path to libdeskring_consumer.so
or deskring_consumer.dll), otherwise the one installed inside this package.
The library is loaded once, on first use.
"""
import ctypes
import os
import sys

# ---- result codes (enum deskring_code) ---------------------------------------------
OK = 0
NO_FRAME = 1
BUSY = 2
TOO_SMALL = 3
IO = 4
BAD_CONTRACT = 5
GONE = 6
TIMEOUT = 7
NO_PROCESS = 8
NOT_FOUND = 9
AMBIGUOUS = 10
INVALID_ARGUMENT = 11
DENIED = 12
NO_MEMORY = 13
UNSUPPORTED = 14
WENT_BACK = 15

# ---- control (enum deskring_set, COMMAND_*) ------------------------------------------
SET_COMMAND = 1
SET_FPS = 2
SET_CURSOR = 4
SET_REQUEST = 8
COMMAND_STOP = 0
COMMAND_RUN = 1
COMMAND_PAUSE = 2

NO_SLOT = 0xFFFFFFFF

# ---- the producer header's capture_flags (DESKRING_CONTRACT_CAPTURE_FLAG_LIST) --------
CAPTURE_BLOCKED = 0x1         # no new image for more than 1 s; one cause bit beside it
CAPTURE_NO_ACCESS = 0x2       # cause: the desktop refuses access (lock screen, elevation prompt)
CAPTURE_DISCONNECTED = 0x4    # cause: the session is disconnected
CAPTURE_NO_DUPLICATION = 0x8  # cause: no duplication to be had
CAPTURE_FAILING = 0x10        # cause: the capture calls fail
CAPTURE_PROTECTED = 0x100     # protected content masked out in the newest image

if sys.platform == "win32":
    LIBRARY_NAME = "deskring_consumer.dll"
elif sys.platform == "darwin":
    LIBRARY_NAME = "libdeskring_consumer.dylib"
else:
    LIBRARY_NAME = "libdeskring_consumer.so"

u32 = ctypes.c_uint32
u64 = ctypes.c_uint64


# ---- records (include/deskring/contract.h, deskring.h) ----------------------------------
class SlotDesc(ctypes.Structure):
    _fields_ = [("width", u32), ("height", u32), ("stride", u32), ("reserved", u32),
                ("frame_number", u64), ("timestamp_ns", u64)]


class ProducerHeader(ctypes.Structure):
    _fields_ = [("latest_slot", u32), ("reserved0", u32), ("frame_count", u64),
                ("slot_seq", u32 * 3), ("reserved1", u32), ("slots", SlotDesc * 3),
                ("heartbeat", u64), ("start_count", u32), ("status", u32), ("backend_id", u32),
                ("error", u32), ("fps", u32), ("contract_version", u32), ("control_ack", u32),
                ("request_ack", u32), ("capture_flags", u32), ("reserved2", u32 * 5)]


class ControlBlock(ctypes.Structure):
    _fields_ = [("seq", u32), ("command", u32), ("fps", u32), ("cursor", u32), ("request", u32),
                ("reserved0", u32), ("reserved1", u32), ("reserved2", u32 * 9)]


class FrameInfo(ctypes.Structure):
    _fields_ = [("width", u32), ("height", u32), ("stride", u32), ("slot", u32),
                ("frame_number", u64), ("timestamp_ns", u64), ("seq", u32), ("reserved", u32)]


class DamageRect(ctypes.Structure):
    _fields_ = [("x", u32), ("y", u32), ("width", u32), ("height", u32)]


UPDATE_MAX_RECTS = 3 * 64  # DESKRING_UPDATE_MAX_RECTS


class Update(ctypes.Structure):
    _fields_ = [("whole", u32), ("rect_count", u32), ("rects", DamageRect * UPDATE_MAX_RECTS)]


class Control(ctypes.Structure):
    _fields_ = [("set", u32), ("command", u32), ("fps", u32), ("cursor", u32), ("request", u32)]


# The layout is fixed by the contract; a wrong declaration here would read
# the wrong bytes silently.
assert ctypes.sizeof(SlotDesc) == 32
assert ctypes.sizeof(ProducerHeader) == 192
assert ProducerHeader.heartbeat.offset == 128 and ProducerHeader.request_ack.offset == 164
assert ctypes.sizeof(ControlBlock) == 64
assert ctypes.sizeof(FrameInfo) == 40
assert ctypes.sizeof(Control) == 20
assert ctypes.sizeof(Update) == 8 + 16 * UPDATE_MAX_RECTS

class GuestRange(ctypes.Structure):
    _fields_ = [("gpa", u64), ("size", u64), ("file_offset", u64)]


class GuestOptions(ctypes.Structure):
    _fields_ = [("machine", ctypes.c_char_p), ("ram_size", u64), ("ranges", ctypes.POINTER(GuestRange)),
                ("range_count", ctypes.c_size_t), ("cr3", u64), ("gva", u64), ("writable", ctypes.c_int)]


class GuestInfo(ctypes.Structure):
    _fields_ = [("cr3", u64), ("gva", u64), ("header_gpa", u64), ("large_pages", u32), ("generation", u32),
                ("bytes_read", u64), ("bytes_skipped", u64), ("header_pages", u64), ("user_entries", u64)]


assert ctypes.sizeof(GuestRange) == 24
assert ctypes.sizeof(GuestInfo) == 64

Handle = ctypes.c_void_p  # struct deskring*, opaque

# name: (result type, argument types)
_SIGNATURES = {
    "deskring_strerror": (ctypes.c_char_p, [ctypes.c_int]),
    "deskring_backend_name": (ctypes.c_char_p, [ctypes.c_uint32]),
    "deskring_status_name": (ctypes.c_char_p, [ctypes.c_uint32]),
    "deskring_error_name": (ctypes.c_char_p, [ctypes.c_uint32]),
    "deskring_command_name": (ctypes.c_char_p, [ctypes.c_uint32]),
    "deskring_capture_flag_name": (ctypes.c_char_p, [ctypes.c_uint32]),
    "deskring_version_number": (ctypes.c_uint, []),
    "deskring_last_message": (ctypes.c_char_p, []),
    "deskring_attach_pid": (ctypes.c_int, [u32, u64, ctypes.POINTER(Handle)]),
    "deskring_attach_name": (ctypes.c_int, [ctypes.c_char_p, u64, ctypes.POINTER(Handle)]),
    "deskring_attach_memory": (ctypes.c_int, [ctypes.c_void_p, u64, ctypes.POINTER(Handle)]),
    "deskring_attach_file": (ctypes.c_int, [ctypes.c_char_p, u64, ctypes.c_int, ctypes.POINTER(Handle)]),
    "deskring_attach_guest": (ctypes.c_int, [ctypes.c_char_p, ctypes.POINTER(GuestOptions), ctypes.POINTER(Handle)]),
    "deskring_guest_info_get": (ctypes.c_int, [Handle, ctypes.POINTER(GuestInfo)]),
    "deskring_detach": (None, [Handle]),
    "deskring_pid": (u32, [Handle]),
    "deskring_base": (u64, [Handle]),
    "deskring_alive": (ctypes.c_int, [Handle]),
    "deskring_read_header": (ctypes.c_int, [Handle, ctypes.POINTER(ProducerHeader)]),
    "deskring_read_frame": (ctypes.c_int, [Handle, ctypes.c_void_p, ctypes.c_size_t, ctypes.POINTER(FrameInfo)]),
    "deskring_read_update": (ctypes.c_int, [Handle, ctypes.POINTER(FrameInfo), ctypes.c_void_p, ctypes.c_size_t,
                                            ctypes.POINTER(FrameInfo), ctypes.POINTER(Update)]),
    "deskring_read_next_frame": (ctypes.c_int, [Handle, u64, u32, ctypes.c_void_p, ctypes.c_size_t,
                                                ctypes.POINTER(FrameInfo)]),
    "deskring_write_control": (ctypes.c_int, [Handle, ctypes.POINTER(Control), u32, ctypes.POINTER(u32)]),
    "deskring_wait_ack": (ctypes.c_int, [Handle, u32, u32]),
    "deskring_read_control": (ctypes.c_int, [Handle, ctypes.POINTER(ControlBlock)]),
    "deskring_new_request": (ctypes.c_int, [Handle, ctypes.POINTER(u32)]),
    "deskring_list_pids": (ctypes.c_int, [ctypes.c_char_p, ctypes.POINTER(u32), ctypes.c_size_t,
                                          ctypes.POINTER(ctypes.c_size_t)]),
}

_lib = None


def _package_version():
    """This package's version: written into the installed package by its build
    step (setup.py, from the library's header), or, run from the source tree,
    read from that header itself."""
    try:
        from ._version import VERSION
        return VERSION
    except ImportError:
        pass
    from ._header import header_version
    return header_version(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "include",
                                       "deskring", "deskring.h"))


VERSION = _package_version()
VERSION_MAJOR = int(VERSION.split(".")[0])


def version_string(number):
    """DESKRING_VERSION_NUMBER (major * 10000 + minor * 100 + patch) as "M.m.p"."""
    return "%d.%d.%d" % (number // 10000, number // 100 % 100, number % 100)


def library_path():
    """The file that will be (or was) loaded."""
    env = os.environ.get("DESKRING_LIBRARY")
    if env:
        return env
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), LIBRARY_NAME)


def lib():
    """The loaded library, with every function declared."""
    if _lib is None:
        _load()
    return _lib


def _load():
    global _lib
    if _lib is None:
        path = library_path()
        if not os.path.exists(path):
            raise OSError("deskring: the consumer library %s is missing; set DESKRING_LIBRARY to the "
                          "path of %s (built by `make build` in build-native/) or reinstall the "
                          "package" % (path, LIBRARY_NAME))
        loaded = ctypes.CDLL(path)
        # A library of another major version may declare other functions or
        # records: nothing else is looked up in it.
        version = loaded.deskring_version_number
        version.restype = ctypes.c_uint
        version.argtypes = []
        got = version()
        if got // 10000 != VERSION_MAJOR:
            raise OSError("deskring: the consumer library %s is version %s, this package is version %s: "
                          "install the library of major version %d, or the package that goes with it"
                          % (path, version_string(got), VERSION, VERSION_MAJOR))
        for name, (restype, argtypes) in _SIGNATURES.items():
            fn = getattr(loaded, name)
            fn.restype = restype
            fn.argtypes = argtypes
        _lib = loaded


def strerror(code):
    return lib().deskring_strerror(code).decode("utf-8", "replace")


# The names of the contract's values, from the library's lists ("unknown" for
# a value no list has).
def backend_name(backend_id):
    return lib().deskring_backend_name(backend_id).decode("ascii")


def status_name(status):
    return lib().deskring_status_name(status).decode("ascii")


def error_name(error):
    return lib().deskring_error_name(error).decode("ascii")


def command_name(command):
    return lib().deskring_command_name(command).decode("ascii")


def capture_flag_names(flags):
    """The names of the bits set in a header's capture_flags, lowest bit
    first; a bit the library has no name for as its hex value ("0x200")."""
    out = []
    for i in range(32):
        bit = 1 << i
        if flags & bit:
            name = lib().deskring_capture_flag_name(bit).decode("ascii")
            out.append(name if name != "unknown" else "0x%x" % bit)
    return out


def last_message():
    return lib().deskring_last_message().decode("utf-8", "replace")
