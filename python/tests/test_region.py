"""The package over a region in this process's memory, in edge states set by
writing the header fields directly: no frame yet, frames that change size
between calls, a slot being written, descriptors no producer writes, a
foreign layout version, control writes, a read-only memory image."""
import ctypes

import numpy as np
import pytest

import deskring
from deskring import _native as n

from contract_sizes import CONTROL_OFFSET as CONTROL, REGION_BYTES, RING_OFFSET as RING, SLOT_BYTES, SLOT_COUNT
from contract_sizes import DAMAGE_OFFSET


class Region:
    """A zeroed region (calloc: untouched pages cost nothing) with the
    header and control block as ctypes views into it."""

    def __init__(self):
        self.mem = np.zeros(REGION_BYTES, dtype=np.uint8)
        self.hdr = n.ProducerHeader.from_buffer(self.mem)
        self.ctl = n.ControlBlock.from_buffer(self.mem, CONTROL)
        self.hdr.contract_version = 1
        self.hdr.latest_slot = n.NO_SLOT
        self.ctl.command, self.ctl.cursor = 1, 1

    def publish(self, slot, width, height, number, fill=None):
        """A complete frame in `slot`: pixel (x, y) = (x, y, number, 255) as
        BGRA unless `fill` gives the array."""
        px = fill
        if px is None:
            px = np.empty((height, width, 4), np.uint8)
            px[:, :, 0] = (np.arange(width) & 255)[None, :]
            px[:, :, 1] = (np.arange(height) & 255)[:, None]
            px[:, :, 2] = number & 255
            px[:, :, 3] = 255
        start = RING + slot * SLOT_BYTES
        self.mem[start:start + px.nbytes] = px.reshape(-1)
        d = self.hdr.slots[slot]
        d.width, d.height, d.stride, d.frame_number, d.timestamp_ns = width, height, width * 4, number, number * 1000
        self.hdr.slot_seq[slot] += 2
        self.hdr.frame_count = number
        self.hdr.latest_slot = slot
        return px


@pytest.fixture
def region():
    r = Region()
    with deskring.attach_memory(r.mem) as p:
        yield r, p


def test_no_frame_yet_times_out(region):
    r, p = region
    with pytest.raises(deskring.Timeout) as err:
        p.grab(timeout=0.05)
    assert err.value.code == n.TIMEOUT and err.value.message == n.strerror(n.TIMEOUT)
    # Nothing published at all: said, with where to look.
    assert "published nothing since it started" in err.value.detail and "DISPLAY" in err.value.detail, err.value
    s = p.status()
    assert s["latest_slot"] is None and s["frame_count"] == 0 and s["status_name"] == "none"
    assert p.pid == 0


def test_frame_read_and_newer_than(region):
    r, p = region
    px = r.publish(0, 64, 32, 1)
    f = p.grab()
    assert f.array.shape == (32, 64, 4) and np.array_equal(f.array, px)
    assert (f.frame_number, f.timestamp_ns, f.width, f.height) == (1, 1000, 64, 32)
    with pytest.raises(deskring.Timeout) as err:
        p.grab(newer_than=1, timeout=0.05)
    assert "published nothing" not in err.value.detail, err.value  # frames came: only none newer
    px2 = r.publish(1, 64, 32, 2)
    f2 = p.grab(newer_than=1, timeout=0.5)
    assert f2.frame_number == 2 and np.array_equal(f2.array, px2)
    assert not np.shares_memory(f.array, f2.array)


# What grab and the attach calls refuse, before anything is read.
BAD_GRAB_ARGUMENTS = [
    ({"newer_than": "5"}, TypeError),
    ({"newer_than": 5.0}, TypeError),
    ({"newer_than": True}, TypeError),
    ({"newer_than": -1}, ValueError),
    ({"timeout": -1}, ValueError),
    ({"timeout": float("nan")}, ValueError),
    ({"timeout": "1"}, TypeError),
    ({"timeout": True}, TypeError),
    ({"newer_than": 2 ** 64}, ValueError),
]


@pytest.mark.parametrize("kwargs, exc", BAD_GRAB_ARGUMENTS)
def test_grab_refuses_bad_arguments(region, kwargs, exc):
    r, p = region
    r.publish(0, 4, 2, 1)
    with pytest.raises(exc):
        p.grab(**kwargs)


def test_grab_takes_integers_and_no_time_limit(region):
    r, p = region
    r.publish(0, 4, 2, 3)
    # Any integer type is a frame number; float('inf') is no limit, not an
    # overflow (the frame is there, so the wait ends at once).
    assert p.grab(newer_than=np.int64(2), timeout=float("inf")).frame_number == 3
    assert p.grab(newer_than=np.uint64(2), timeout=np.float32(0.5)).frame_number == 3
    with pytest.raises(deskring.Timeout):
        p.grab(newer_than=2 ** 64 - 1, timeout=0.05)  # above any frame number: nothing newer


# Integer arguments take any integral number (numpy's too); bool, float and
# text are TypeError, a value out of range ValueError, each naming the
# argument; an on/off argument takes True or False.
BAD_ARGUMENTS = [
    (lambda p: deskring.attach(pid=True), TypeError, "pid"),
    (lambda p: deskring.attach(pid=1.9), TypeError, "pid"),
    (lambda p: deskring.attach(pid="abc"), TypeError, "pid"),
    (lambda p: deskring.attach(pid=0), ValueError, "pid"),
    (lambda p: deskring.attach(pid=2 ** 32), ValueError, "pid"),
    (lambda p: deskring.attach(pid=1, addr=-1), ValueError, "addr"),
    (lambda p: deskring.attach_file("/nonexistent", offset=2 ** 64), ValueError, "offset"),
    (lambda p: deskring.attach_file("/nonexistent", offset=True), TypeError, "offset"),
    (lambda p: deskring.attach_guest("/nonexistent", ram_size=2 ** 64), ValueError, "ram_size"),
    (lambda p: deskring.attach_guest("/nonexistent", cr3=0x1aa000 + 2 ** 64), ValueError, "cr3"),
    (lambda p: deskring.attach_guest("/nonexistent", gva=-4096), ValueError, "gva"),
    (lambda p: deskring.attach_guest("/nonexistent", ram_size=1.5e9), TypeError, "ram_size"),
    (lambda p: p.control(cursor="no"), TypeError, "cursor"),
    (lambda p: p.control(cursor=2), ValueError, "cursor"),
    (lambda p: p.control(pause="yes"), TypeError, "pause"),
    (lambda p: p.control(fps=30.0), TypeError, "fps"),
    (lambda p: p.control(fps=True), TypeError, "fps"),
    (lambda p: p.control(fps=np.int64(-1)), ValueError, "fps"),
    (lambda p: p.control(request=1.5), TypeError, "request"),
    (lambda p: p.control(fps=5, timeout="2"), TypeError, "timeout"),
]


@pytest.mark.parametrize("call, exc, name", BAD_ARGUMENTS)
def test_arguments_of_the_wrong_type_or_range_are_refused(region, call, exc, name):
    r, p = region
    seq = r.ctl.seq
    with pytest.raises(exc, match=name) as err:
        call(p)
    assert r.ctl.seq == seq, "a refused call wrote the control block"


def test_numpy_integers_are_integers(region):
    r, p = region
    p.control(fps=np.uint32(30), cursor=np.int8(0), request=np.uint16(7), wait=False)
    assert (r.ctl.fps, r.ctl.cursor, r.ctl.request) == (30, 0, 7)


@pytest.mark.parametrize("call", [
    lambda: deskring.attach(name="deskring\0.exe"),
    lambda: deskring.attach_file("/tmp/region\0.img"),
    lambda: deskring.attach_file(b"/tmp/region\0.img"),
])
def test_names_with_an_embedded_nul_are_refused(call):
    with pytest.raises(ValueError, match="embedded NUL"):
        call()


# (first size, next size): width, height. Same bytes in another shape, fewer
# bytes, more bytes.
SIZE_CHANGES = [((64, 32), (128, 16)), ((64, 32), (32, 32)), ((64, 32), (64, 64)), ((64, 32), (1, 1))]


@pytest.mark.parametrize("first, then", SIZE_CHANGES)
def test_frame_size_changes_between_calls(region, first, then):
    r, p = region
    r.publish(0, first[0], first[1], 1)
    assert p.grab().array.shape == (first[1], first[0], 4)  # the size is now known
    px = r.publish(1, then[0], then[1], 2)
    f = p.grab()
    assert f.array.shape == (then[1], then[0], 4) and np.array_equal(f.array, px)
    assert (f.width, f.height, f.frame_number) == (then[0], then[1], 2)


@pytest.mark.parametrize("first, then", SIZE_CHANGES)
def test_out_of_the_old_size_is_refused(region, first, then):
    r, p = region
    r.publish(0, first[0], first[1], 1)
    out = np.zeros((first[1], first[0], 4), np.uint8)
    p.grab(out=out)
    r.publish(1, then[0], then[1], 2)
    with pytest.raises(deskring.FrameMismatch) as err:
        p.grab(out=out)
    assert "%dx%d" % then in str(err.value)
    # The call after it knows the new size: an old-size out is refused
    # before anything is written, one of the new size is filled.
    out[:] = 7
    with pytest.raises(deskring.FrameMismatch):
        p.grab(out=out)
    assert (out == 7).all()
    fit = np.zeros((then[1], then[0], 4), np.uint8)
    assert p.grab(out=fit).array is fit


@pytest.mark.parametrize("out", [False, True])
def test_slot_being_written_is_not_read(region, out):
    r, p = region
    px = r.publish(0, 8, 8, 1)
    buf = np.zeros((8, 8, 4), np.uint8) if out else None
    if out:
        p.grab(out=buf)  # the size is known: one read into buf
        buf[:] = 0
    r.hdr.slot_seq[0] += 1  # odd: the producer is writing it
    # A frame exists but every read meets its slot being written: Busy, not
    # Timeout; and nothing is handed out.
    with pytest.raises(deskring.Busy) as err:
        p.grab(timeout=0.1, out=buf)
    assert err.value.code == n.BUSY
    if out:
        assert not buf.any()
    # No frame newer than the one published: a plain Timeout.
    with pytest.raises(deskring.Timeout):
        p.grab(newer_than=1, timeout=0.05, out=buf)
    r.hdr.slot_seq[0] += 1
    f = p.grab(timeout=0.1, out=buf)
    assert f.frame_number == 1 and np.array_equal(f.array, px)


@pytest.mark.parametrize("field, value", [
    ("stride", 8 * 4 + 4),          # padded rows: never written by a producer
    ("stride", 0),
    ("width", 0),
    ("height", 0x80000000),         # height * stride past 32 MiB in 64 bits
    ("width", 0x40000000),          # width * 4 wraps in 32 bits
])
def test_descriptor_no_producer_writes_is_not_a_contract(region, field, value):
    r, p = region
    r.publish(0, 8, 8, 1)
    setattr(r.hdr.slots[0], field, value)
    if field == "width":
        r.hdr.slots[0].stride = (value * 4) & 0xFFFFFFFF
    for out in (None, np.zeros((8, 8, 4), np.uint8)):
        with pytest.raises(deskring.NotAContract) as err:
            p.grab(out=out, timeout=0.1)
        assert err.value.code == n.BAD_CONTRACT


@pytest.mark.parametrize("field, value", [("contract_version", 2), ("latest_slot", 3), ("status", 9),
                                          ("backend_id", 4)])
def test_foreign_header_is_not_a_contract(region, field, value):
    r, p = region
    r.publish(0, 8, 8, 1)
    setattr(r.hdr, field, value)
    with pytest.raises(deskring.NotAContract):
        p.status()


def test_control_words_under_the_counter(region):
    r, p = region
    res = p.control(pause=True, fps=12, cursor=False, request=True, wait=False)
    assert res.acked is None and res.seq == 2 and res.request not in (0, None)
    s = p.status()["control"]
    assert (s["seq"], s["command"], s["command_name"], s["fps"], s["cursor"], s["request"]) == \
        (2, 2, "pause", 12, 0, res.request)
    # Nobody acknowledges in memory: waiting ends in Timeout after the write.
    with pytest.raises(deskring.Timeout) as err:
        p.control(run=True, timeout=0.05)
    assert err.value.code == n.TIMEOUT
    assert (r.ctl.seq, r.ctl.command) == (4, 1)
    # Acknowledged: control_ack equal to the seq the write will end at.
    r.hdr.control_ack = 6
    assert p.control(stop=True, timeout=0.5) == deskring.ControlResult(6, True, None)
    assert r.ctl.command == 0 and r.ctl.fps == 12


def test_read_only_image_file(tmp_path):
    r = Region()
    px = r.publish(2, 16, 4, 9)
    path = tmp_path / "image.bin"
    r.mem[:RING + SLOT_COUNT * SLOT_BYTES].tofile(path)
    with deskring.attach_file(path) as p:
        f = p.grab()
        assert f.frame_number == 9 and np.array_equal(f.array, px)
        with pytest.raises(deskring.DeskringError) as err:
            p.control(pause=True)
        assert err.value.code == n.INVALID_ARGUMENT
    with pytest.raises(deskring.NotFound):
        deskring.attach_file(tmp_path / "missing.bin")


def test_attach_memory_needs_writable_memory():
    with pytest.raises(ValueError):
        deskring.attach_memory(bytes(8192))
    with pytest.raises(deskring.DeskringError) as err:
        deskring.attach_memory(bytearray(16))  # smaller than a header
    assert err.value.code == n.INVALID_ARGUMENT


def test_library_code_to_message():
    assert n.strerror(n.GONE) != n.strerror(n.BAD_CONTRACT)
    assert n.strerror(12345) == "unknown result code"
    err = deskring.producer.error_for(n.GONE, "pid 7")
    assert isinstance(err, deskring.ProducerGone) and err.code == n.GONE and "pid 7" in str(err)


@pytest.mark.parametrize("height, width", [(1, 1), (64, 3), (65, 7), (130, 64)])
def test_rgb_and_rgba_from_a_frame(region, height, width):
    """RGB as a view and packed, RGBA opaque in place: the same pixels,
    whatever the fourth byte held, across the row steps of to_rgba."""
    r, p = region
    px = r.publish(0, width, height, 3)
    px[:, :, 3] = 0                         # as GDI leaves it
    r.publish(0, width, height, 3, fill=px)
    buf = np.empty((height, width, 4), np.uint8)
    f = p.grab(out=buf)
    want_rgb = np.stack([px[:, :, 2], px[:, :, 1], px[:, :, 0]], axis=2)
    view = deskring.rgb_view(f.array)
    assert np.shares_memory(view, buf) and np.array_equal(view, want_rgb)
    packed = np.empty((height, width, 3), np.uint8)
    assert deskring.to_rgb(f.array, out=packed) is packed and np.array_equal(packed, want_rgb)
    assert deskring.to_rgba(f.array) is buf
    assert np.array_equal(buf[:, :, :3], want_rgb) and (buf[:, :, 3] == 255).all()


@pytest.mark.parametrize("call", [
    lambda: deskring.to_rgba(np.zeros((2, 2, 3), np.uint8)),
    lambda: deskring.to_rgba(np.zeros((2, 2, 4), np.uint16)),
    lambda: deskring.rgb_view(np.zeros((2, 8), np.uint8)),
    lambda: deskring.to_rgb(np.zeros((2, 2, 4), np.uint8), out=np.zeros((2, 3, 3), np.uint8)),
    lambda: deskring.to_rgba(np.frombuffer(bytes(16), np.uint8).reshape(2, 2, 4)),  # read-only
])
def test_pixel_orders_refuse_what_is_no_frame(call):
    with pytest.raises(ValueError):
        call()


def _guest_ram(gva):
    """160 MiB of guest RAM holding a region at gva: 4-level page tables from
    1 MiB up, written as an x86-64 guest writes them (present, writable, user
    at every level), the region's pages from 16 MiB up in reverse order (no
    two neighbours contiguous). Returns (ram, pages)."""
    mib = 1 << 20
    ram = np.zeros(160 * mib, np.uint8)
    q = ram.view(np.uint64)
    pages = (16 * mib + 4096 * np.arange(REGION_BYTES // 4096, dtype=np.uint64)[::-1]).astype(np.uint64)
    free = [1 * mib]

    def child(table, index):
        at = (table + index * 8) // 8
        if not int(q[at]) & 1:
            q[at] = free[0] | 7
            free[0] += 4096
        return int(q[at]) & 0x000FFFFFFFFFF000

    cr3 = free[0]
    free[0] += 4096
    for c in range(REGION_BYTES // (2 * mib)):
        va = gva + c * 2 * mib
        pt = child(child(child(cr3, (va >> 39) & 511), (va >> 30) & 511), (va >> 21) & 511)
        q[pt // 8:pt // 8 + 512] = pages[c * 512:(c + 1) * 512] | np.uint64(7)
    hdr = n.ProducerHeader.from_buffer(ram, int(pages[0]))
    hdr.contract_version, hdr.latest_slot = 1, n.NO_SLOT
    ctl = n.ControlBlock.from_buffer(ram, int(pages[1]))
    ctl.command, ctl.cursor = 1, 1
    return ram, pages, hdr


def test_guest_ram_file(tmp_path):
    gva = 0x7F0040000000 - 2 * 1024 * 1024  # across a 1 GiB directory boundary
    ram, pages, hdr = _guest_ram(gva)
    px = np.random.default_rng(1).integers(0, 256, (32, 64, 4), dtype=np.uint8)
    flat = px.reshape(-1)
    for i in range(px.nbytes // 4096):
        at = int(pages[RING // 4096 + i])
        ram[at:at + 4096] = flat[i * 4096:(i + 1) * 4096]
    d = hdr.slots[0]
    d.width, d.height, d.stride, d.frame_number = 64, 32, 256, 3
    hdr.slot_seq[0], hdr.frame_count, hdr.latest_slot = 2, 3, 0
    path = tmp_path / "guest.ram"
    ram.tofile(path)
    with deskring.attach_guest(path, machine="raw", writable=True) as p:
        f = p.grab()
        assert f.frame_number == 3 and np.array_equal(f.array, px)
        info = p.guest_info()
        assert info["gva"] == gva and info["header_gpa"] == int(pages[0]) and info["generation"] == 1
        p.control(fps=7, wait=False)
    fps = np.fromfile(path, dtype=np.uint32, count=1, offset=int(pages[1]) + 8)[0]
    assert fps == 7
    # A shortcut that names another address finds nothing; an empty guest none.
    with pytest.raises(deskring.NotFound):
        deskring.attach_guest(path, machine="raw", gva=gva + 2 * 1024 * 1024)
    np.zeros(1 << 20, np.uint8).tofile(tmp_path / "empty.ram")
    with pytest.raises(deskring.NotFound):
        deskring.attach_guest(tmp_path / "empty.ram", machine="raw")
    with pytest.raises(deskring.DeskringError):
        deskring.attach_guest(path, machine="vexpress")


def _png_rgb(path):
    """The RGB rows of an 8-bit RGB PNG without filters (as to_png writes
    it), read back with the standard library."""
    import struct
    import zlib
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, idat, size = 8, b"", None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        assert struct.unpack(">I", data[at + 8 + length:at + 12 + length])[0] == zlib.crc32(kind + body)
        if kind == b"IHDR":
            size = struct.unpack(">II", body[:8])
            assert body[8:] == b"\x08\x02\x00\x00\x00"
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    w, h = size
    raw = np.frombuffer(zlib.decompress(idat), np.uint8).reshape(h, 1 + 3 * w)
    assert (raw[:, 0] == 0).all()
    return raw[:, 1:].reshape(h, w, 3)


@pytest.mark.parametrize("height, width", [(1, 1), (3, 7), (64, 33)])
def test_to_png_writes_the_frame_as_rgb(region, tmp_path, height, width):
    r, p = region
    px = r.publish(0, width, height, 5)
    f = p.grab()
    for what in (f, f.array):  # a Frame or its array
        path = tmp_path / "f.png"
        assert deskring.to_png(what, path) == path
        assert np.array_equal(_png_rgb(path), px[:, :, 2::-1])
    with pytest.raises(ValueError):
        deskring.to_png(np.zeros((2, 2, 3), np.uint8), tmp_path / "bad.png")


def test_frames_gives_each_new_frame_once_and_follows_a_restart(region):
    r, p = region
    with pytest.raises(TypeError):
        p.frames(timeout="1")  # refused at the call
    r.publish(0, 4, 2, 1)
    r.publish(1, 4, 2, 2)
    it = p.frames(timeout=0.2)
    assert next(it).frame_number == 2, "the newest when it starts"
    r.publish(2, 4, 2, 3)
    r.publish(0, 4, 2, 4)
    r.publish(1, 4, 2, 5)
    assert next(it).frame_number == 5, "the newest after it; the ones missed skipped"
    # A restart at the same place: numbers from 1 again; the iterator goes on
    # from the new run's newest frame.
    r.hdr.frame_count = 0
    r.hdr.latest_slot = n.NO_SLOT
    r.publish(0, 4, 2, 1)
    r.publish(1, 4, 2, 2)
    assert next(it).frame_number == 2
    with pytest.raises(deskring.Timeout):
        next(it)  # nothing newer within the timeout


def _publish_damaged(r, slot, number, px, rects):
    """Frame `number` in `slot`: px with `rects` (x, y, w, h) changed, and
    the slot's damage record naming them."""
    px = px.copy()
    for x, y, w, h in rects:
        px[y:y + h, x:x + w, :3] = (number * 40) & 255
    rec = n.DamageRect * 64
    base = DAMAGE_OFFSET + slot * 1048  # sizeof(deskring_damage_record)
    r.mem[base:base + 8].view(np.uint64)[0] = number
    r.mem[base + 8:base + 12].view(np.uint32)[0] = len(rects)
    r.mem[base + 16:base + 24].view(np.uint64)[0] = (number - 1) * 1000  # the frame before's timestamp_ns
    rects_view = rec.from_buffer(r.mem, base + 24)
    for i, (x, y, w, h) in enumerate(rects):
        rects_view[i].x, rects_view[i].y, rects_view[i].width, rects_view[i].height = x, y, w, h
    r.publish(slot, px.shape[1], px.shape[0], number, fill=px)
    return px


def test_grab_into_the_same_out_copies_what_changed(region):
    r, p = region
    px = r.publish(0, 64, 32, 1)
    out = np.zeros((32, 64, 4), np.uint8)
    f = p.grab(out=out)
    assert f.array is out and f.damage is None and np.array_equal(out, px)
    px = _publish_damaged(r, 1, 2, px, [(3, 4, 5, 6)])
    px = _publish_damaged(r, 2, 3, px, [(60, 30, 4, 2), (0, 0, 1, 1)])
    f = p.grab(newer_than=1, out=out)
    assert f.frame_number == 3 and sorted(f.damage) == [(0, 0, 1, 1), (3, 4, 5, 6), (60, 30, 4, 2)]
    assert np.array_equal(out, px)
    # The same frame again: nothing changed; another array: written whole.
    assert p.grab(out=out).damage == []
    other = np.zeros_like(out)
    f = p.grab(out=other)
    assert f.damage is None and np.array_equal(other, px)


def test_frames_into_one_out_update_it_by_what_changed(region):
    """frames(out=a): every frame is read into `a`, in order; what changed
    since the frame `a` holds is all that is copied (and reported), and `a`
    is written whole when it may hold something else."""
    r, p = region
    px = r.publish(0, 64, 32, 1)
    a = np.zeros((32, 64, 4), np.uint8)
    it = p.frames(timeout=0.2, out=a)
    numbers = []
    whole_reader = deskring.attach_memory(r.mem)  # a handle of its own: each grab() a whole read

    def take(damage):
        f = next(it)
        numbers.append(f.frame_number)
        assert f.array is a and np.array_equal(a, px), f.frame_number
        got = f.damage if f.damage is None else sorted(f.damage)
        assert got == damage, f.frame_number
        whole = whole_reader.grab()
        assert whole.damage is None and whole.frame_number == f.frame_number
        assert np.array_equal(a, whole.array)

    take(None)  # nothing held yet: written whole
    px = _publish_damaged(r, 1, 2, px, [(3, 4, 5, 6)])
    take([(3, 4, 5, 6)])
    # Two frames published before the next is taken: the damage of both.
    px = _publish_damaged(r, 2, 3, px, [(60, 30, 4, 2)])
    px = _publish_damaged(r, 0, 4, px, [(0, 0, 1, 1), (10, 20, 8, 8)])
    take([(0, 0, 1, 1), (10, 20, 8, 8), (60, 30, 4, 2)])
    # A frame whose slot has no record of what changed: written whole.
    px = r.publish(1, 64, 32, 5)
    take(None)
    # A grab into another array in between: `a` may no longer be what the
    # last read left there, so the next frame is written whole.
    px = _publish_damaged(r, 2, 6, px, [(1, 1, 2, 2)])
    other = np.zeros_like(a)
    assert p.grab(out=other).frame_number == 6
    a[:] = 7
    px = _publish_damaged(r, 0, 7, px, [(5, 5, 1, 1)])
    take(None)
    assert numbers == [1, 2, 4, 5, 7]
    # Without out, each frame has an array of its own.
    px = _publish_damaged(r, 1, 8, px, [(2, 2, 2, 2)])
    f = next(p.frames(timeout=0.2))
    assert f.array is not a and f.damage is None and np.array_equal(f.array, px)
    whole_reader.close()


@pytest.mark.parametrize("out, why", [
    ([0] * 4, "numpy array"),
    (np.zeros((32, 64, 4), np.uint16), "dtype"),
    (np.zeros((32, 64, 3), np.uint8), "shape"),
])
def test_frames_refuses_an_unfit_out_at_the_call(region, out, why):
    r, p = region
    r.publish(0, 64, 32, 1)
    with pytest.raises(deskring.FrameMismatch, match=why):
        p.frames(out=out)

def _guest_handle(tmp_path):
    ram, _, _ = _guest_ram(0x7F0040000000 - 2 * 1024 * 1024)
    path = tmp_path / "guest.ram"
    ram.tofile(path)
    return deskring.attach_guest(path, machine="raw")


@pytest.mark.parametrize("kind", ["memory", "guest"])
def test_close_while_another_thread_waits_in_grab(tmp_path, kind):
    """close() from one thread while another waits for a frame that never
    comes: the waiting thread raises DeskringError at its next slice, and the
    handle is released once it has returned (never used after release)."""
    import threading
    import time
    keep = Region()
    p = deskring.attach_memory(keep.mem) if kind == "memory" else _guest_handle(tmp_path)
    for _ in range(5):
        got = []
        started = threading.Event()

        def wait():
            started.set()
            try:
                p.grab(newer_than=10, timeout=10)
                got.append("frame")
            except deskring.DeskringError as e:
                got.append(e)

        t = threading.Thread(target=wait)
        t.start()
        started.wait()
        time.sleep(0.12)
        closed_at = time.monotonic()
        p.close()
        t.join(5)
        assert not t.is_alive()
        assert time.monotonic() - closed_at < 1.0
        assert len(got) == 1 and isinstance(got[0], deskring.DeskringError)
        assert not isinstance(got[0], deskring.Timeout)
        assert "closed" in str(got[0])
        with pytest.raises(deskring.DeskringError):
            p.status()
        p.close()  # again: nothing
        p = deskring.attach_memory(keep.mem) if kind == "memory" else _guest_handle(tmp_path)
    p.close()
