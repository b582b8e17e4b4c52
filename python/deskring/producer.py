"""A running producer seen from Python: frames as numpy arrays, the header as
a dict, control values written from a script.

Every read and write goes through the consumer library (see _native.py);
this module only turns its records into Python values and its result codes
into exceptions.

Threads: one Producer may be used from several threads for grab() and
status(); control() needs one writer at a time across every consumer of the
producer. close() may come from any thread at any moment: a call under way
in another thread keeps the library's handle until it returns (a waiting
grab() raises DeskringError at its next slice). The library releases the
interpreter lock while it copies or waits.

Waits: every wait (grab for a newer frame, control's wait for the
acknowledgement) is made of library calls of at most 50 ms each, so Ctrl-C
(KeyboardInterrupt) and other signal handlers run within about 50 ms; an
interrupted wait has changed nothing (control's values are written whole
before its wait begins). timeout=float('inf') waits without limit.
"""
import ctypes
import functools
import math
import numbers
import os
import threading
import time
from typing import NamedTuple

import numpy as np

from . import _native as n
from .errors import (AccessDenied, Ambiguous, Busy, DeskringError, FrameMismatch, NoFrame, NotAContract,
                     NotFound, ProducerGone, SequenceWentBack, Timeout)

DEFAULT_TIMEOUT = 5.0        # seconds grab() waits for a frame unless told otherwise
DEFAULT_ACK_TIMEOUT = 2.0    # seconds control() waits for the acknowledgement


_EXCEPTIONS = {
    n.NO_FRAME: NoFrame,
    n.BUSY: Busy,
    n.TOO_SMALL: FrameMismatch,
    n.BAD_CONTRACT: NotAContract,
    n.GONE: ProducerGone,
    n.TIMEOUT: Timeout,
    n.NO_PROCESS: NotFound,
    n.NOT_FOUND: NotFound,
    n.AMBIGUOUS: Ambiguous,
    n.DENIED: AccessDenied,
}

U32_MAX = 0xFFFFFFFF

# What a producer that runs but has published no frame at all is told by:
# its capture is failing from the start.
NOTHING_PUBLISHED = ("the producer has published nothing since it started (frame_count 0): its log (standard "
                     "error) says why, in an \"eyes(<backend>): capture failing for 1 s (...)\" line; under Wine "
                     "it needs DISPLAY set to a running X server")


def error_for(code, detail=None):
    """The exception for a library result code; detail defaults to the
    calling thread's last message from the library."""
    message = n.strerror(code)
    if detail is None:
        detail = n.last_message() or message
    return _EXCEPTIONS.get(code, DeskringError)(code, message, detail)


def _check(code):
    if code != n.OK:
        raise error_for(code)


# The longest single library call of a wait: a signal handler (Ctrl-C) runs
# between two calls.
_SLICE_MS = 50


def _integer(value, what, lo=0, hi=2**64 - 1):
    """An integer argument as a Python int: any integral number (numpy's
    too); bool, float, str and the like raise TypeError, a value outside
    [lo, hi] ValueError, both naming the argument."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError("%s must be an integer, not %s %r" % (what, type(value).__name__, value))
    v = int(value)
    if not lo <= v <= hi:
        raise ValueError("%s must be from %d to %d, not %d" % (what, lo, hi, v))
    return v


def _switch(value, what):
    """An on/off argument: True or False (or the integers 1 and 0)."""
    if isinstance(value, bool):
        return value
    if isinstance(value, numbers.Integral) and int(value) in (0, 1):
        return bool(value)
    if isinstance(value, numbers.Integral):
        raise ValueError("%s must be True or False, not %r" % (what, value))
    raise TypeError("%s must be True or False, not %s %r" % (what, type(value).__name__, value))


def _ms(seconds, what):
    """A timeout in seconds as milliseconds (an int), or None for no limit
    (float('inf')): any real number (numpy's too); bool and non-numbers raise
    TypeError, NaN and negative values ValueError."""
    if isinstance(seconds, bool) or not isinstance(seconds, numbers.Real):
        raise TypeError("%s must be a number of seconds, not %s %r" % (what, type(seconds).__name__, seconds))
    seconds = float(seconds)
    if seconds != seconds or seconds < 0:
        raise ValueError("%s must be a number of seconds >= 0, not %r" % (what, seconds))
    if math.isinf(seconds):
        return None
    return int(seconds * 1000 + 0.5)


def _wait_text(ms):
    """The whole wait asked for, for a message."""
    if ms is None:
        return "without limit"
    return "within %g s" % (ms / 1000.0)


# A heartbeat that did not move for this long means a frozen producer (it
# beats about every 250 ms).
_FROZEN_S = 0.75


def _deadline(ms):
    """The monotonic time a wait of ms milliseconds ends (None: never)."""
    return None if ms is None else time.monotonic() + ms / 1000.0


def _left(deadline):
    """Milliseconds left before deadline, 0 once passed (None: no limit)."""
    if deadline is None:
        return None
    return max(0, int(math.ceil((deadline - time.monotonic()) * 1000)))


def _slice(deadline):
    """The next library call's wait: at most _SLICE_MS, no more than is left."""
    left = _left(deadline)
    return _SLICE_MS if left is None else min(_SLICE_MS, left)


def _after(newer_than):
    """grab's newer_than as the library's unsigned 64-bit frame number."""
    if newer_than is None:
        return 0
    return _integer(newer_than, "newer_than")


def _text_arg(value, what):
    """A name or path for the library: bytes without a NUL (the library would
    take only what stands before it)."""
    raw = os.fsencode(value)
    if b"\0" in raw:
        raise ValueError("%s has an embedded NUL character: %r" % (what, value))
    return raw


_DEFAULT_TIMEOUT_MS = _ms(DEFAULT_TIMEOUT, "timeout")


def _heartbeat(h):
    """(heartbeat, monotonic time) of the producer now; None when the header
    cannot be read."""
    hdr = n.ProducerHeader()
    if n.lib().deskring_read_header(h, ctypes.byref(hdr)) != n.OK:
        return None
    return hdr.heartbeat, time.monotonic()


def _frozen_for(hdr, beat):
    """Seconds the heartbeat has stood still since `beat` was read, when that
    is long enough to call the producer frozen; otherwise None."""
    if beat is None or hdr.heartbeat != beat[0]:
        return None
    still = time.monotonic() - beat[1]
    return still if still >= _FROZEN_S else None


def _what_the_producer_does(h, after, beat):
    """Why no frame after `after` came: what the header says now, beside the
    heartbeat read earlier (beat)."""
    hdr = n.ProducerHeader()
    if n.lib().deskring_read_header(h, ctypes.byref(hdr)) != n.OK:
        return n.last_message() or "the producer header could not be read"
    frozen = _frozen_for(hdr, beat)
    if frozen is not None:
        return ("the producer is frozen: its heartbeat has not moved for %.1f s (its process suspended or "
                "stopped in a debugger, or its machine paused); frames come again when it resumes" % frozen)
    if hdr.frame_count == 0:
        return NOTHING_PUBLISHED
    state = n.status_name(hdr.status)
    if state in ("paused", "stopped"):
        return "the producer is %s: it publishes nothing until control(run=True)" % state
    return "the producer runs (%s) and its newest frame is %d" % (state, hdr.frame_count)


class _FrameFields(NamedTuple):
    array: np.ndarray
    frame_number: int
    timestamp_ns: int
    width: int
    height: int

    @property
    def pixels(self):
        return self.array


class Frame(_FrameFields):
    """One complete frame: ``array`` is (height, width, 4) uint8 in the order
    blue, green, red, fourth byte, rows top-down. The fourth byte carries no
    alpha (whatever the source left, mostly 0 from GDI copies; ignore it): for RGB or opaque RGBA see
    deskring.rgb_view, deskring.to_rgb and deskring.to_rgba.

    ``damage``: None when the whole array was written; otherwise the list of
    (x, y, width, height) rectangles that were copied into an ``out`` that
    held the previous frame (empty: nothing changed). Every pixel outside
    them is as it was."""
    damage = None


class ControlResult(NamedTuple):
    seq: int             # the control block's new (even) sequence value
    acked: object        # True: the producer took the values; None: not waited for
    request: object      # the request token written, or None


_UINT8 = np.dtype(np.uint8)


def _check_out(out):
    """Why `out` cannot take a frame, or None."""
    if not isinstance(out, np.ndarray):
        return "out must be a numpy array, not %s" % type(out).__name__
    if out.dtype != _UINT8:
        return "out has dtype %s; it must be uint8" % out.dtype
    if out.ndim != 3 or out.shape[2] != 4:
        return "out has shape %s; it must be (height, width, 4)" % (out.shape,)
    flags = out.flags
    if not flags.c_contiguous:
        return "out is not C-contiguous: rows must be packed (use numpy.ascontiguousarray or numpy.empty)"
    if not flags.writeable:
        return "out is not writeable"
    return None


def _mismatch(why):
    return FrameMismatch(n.TOO_SMALL, n.strerror(n.TOO_SMALL), why)


def _uses_handle(method):
    """A method that uses the library's handle: the handle is not released
    while it runs, whatever another thread does (close() then releases it
    when the last such call returns)."""
    @functools.wraps(method)
    def wrapper(self, *args, **kwargs):
        self._enter()
        try:
            return method(self, *args, **kwargs)
        finally:
            self._leave()
    return wrapper


def _closed_error(detail="the producer handle is closed"):
    return DeskringError(n.INVALID_ARGUMENT, n.strerror(n.INVALID_ARGUMENT), detail)


class Producer:
    """A handle on one producer's region. Made by :func:`attach`."""

    def __init__(self, handle, keep=None):
        self._h = handle
        # close() from one thread while another waits in grab(): the library
        # must not be handed a released handle (deskring_detach may not race
        # with other calls on it), so calls count themselves in and the last
        # one out releases a handle closed meanwhile.
        self._lock = threading.Lock()
        self._users = 0
        self._closed = False
        self._keep = keep  # memory the handle reads (attach_memory): alive as long as the handle
        self._shape = None  # (height, width, 4) of the last frame seen: a hint only
        # ((address, shape) of the out the last grab filled, its FrameInfo),
        # or None: what an out given again holds.
        self._held = None
        self.pid = n.lib().deskring_pid(handle)
        self.base = n.lib().deskring_base(handle)

    # ---- life ------------------------------------------------------------------
    @_uses_handle
    def guest_info(self):
        """For a Producer from attach_guest: where the region was found, as a
        dict (cr3, gva, header_gpa, large_pages, generation: 1 and one more
        for each restart followed, and what the last search read)."""
        info = n.GuestInfo()
        _check(n.lib().deskring_guest_info_get(self._handle(), ctypes.byref(info)))
        return {name: getattr(info, name) for name, _ in n.GuestInfo._fields_}

    def close(self):
        """Detaches from the producer: releases the library's handle (and the
        memory kept for attach_memory). The producer is not touched. Calls on
        a closed Producer raise DeskringError; closing again does nothing.
        A call waiting in another thread (grab) raises DeskringError at its
        next slice (within about 50 ms), and the handle is released when it
        has returned."""
        lock = getattr(self, "_lock", None)
        if lock is None:  # __init__ did not get that far
            return
        with lock:
            self._closed = True
            h = self._h if self._users == 0 else None
            if h:
                self._h = None
        if h:
            n.lib().deskring_detach(h)
            self._keep = None

    def _enter(self):
        with self._lock:
            if self._closed or not self._h:
                raise _closed_error()
            self._users += 1

    def _leave(self):
        with self._lock:
            self._users -= 1
            h = self._h if self._closed and self._users == 0 else None
            if h:
                self._h = None
        if h:
            n.lib().deskring_detach(h)
            self._keep = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass

    def __repr__(self):
        state = "closed" if not self._h else "pid=%d base=0x%x" % (self.pid, self.base)
        return "<deskring.Producer %s>" % state

    def _handle(self):
        if not self._h:
            raise _closed_error()
        return self._h

    @_uses_handle
    def alive(self):
        """True while the producer's process runs."""
        return bool(n.lib().deskring_alive(self._handle()))

    # ---- frames ----------------------------------------------------------------
    @_uses_handle
    def grab(self, newer_than=None, timeout=None, out=None):
        """The newest complete frame, as a :class:`Frame`.

        newer_than: only a frame whose number is greater (waits for it);
        None or 0 takes the newest there is (waiting only while nothing has
        been published yet).
        newer_than must be an integer (TypeError otherwise).
        A number not published yet is waited for. :class:`SequenceWentBack`
        when the producer's frame_count went back below a number this
        Producer has read (a producer restarted at the same place, or a
        number another consumer wrote into the header); the exception carries
        the newest frame number to resume from.
        timeout: seconds to wait (default 5; float('inf'): no limit);
        :class:`Timeout` when no such frame came in time. The wait can be
        interrupted (KeyboardInterrupt) at any moment.
        out: a C-contiguous, writeable (height, width, 4) uint8 array to fill
        instead of allocating one; the frame's ``array`` is then this very
        object. An out that the previous grab of this Producer filled is
        taken to still hold that frame: only what changed since is copied
        into it, when the producer says what changed, and the frame's
        ``damage`` lists those rectangles (None: written whole). Do not write
        into it between grabs (or pass another array). :class:`FrameMismatch` (a ValueError) when it cannot hold the
        frame; an out of the wrong shape is refused before anything is
        written into it (only a frame that changes size during the very call
        can leave it partly written).
        """
        h = self._h or self._handle()
        after = _after(newer_than)
        ms = _DEFAULT_TIMEOUT_MS if timeout is None else _ms(timeout, "timeout")
        if out is not None:
            why = _check_out(out)
            if why:
                raise _mismatch(why)
        lib = n.lib()
        info = n.FrameInfo()
        deadline = _deadline(ms)
        # The size of the last frame read is the likely size of this one: with
        # a buffer of that size one library call reads the frame. When the
        # size is not known, or out has another shape, a read into no buffer
        # first waits for the frame and describes it (TOO_SMALL) without
        # copying anything, so a refused out is left as it was.
        shape = self._shape
        for attempt in range(4):
            left = ms if attempt == 0 else _left(deadline)
            if shape is None or (out is not None and out.shape != shape):
                rc = self._read_next(h, after, left, None, 0, info, ms)
                if rc != n.TOO_SMALL:
                    _check(rc)  # a frame has bytes, so OK cannot come with no buffer
                    raise DeskringError(rc, n.strerror(rc), "an empty frame")
                shape = self._shape = (info.height, info.width, 4)
                if out is not None and out.shape != shape:
                    raise _mismatch("the frame is %dx%d, so out must have shape %s, not %s"
                                   % (info.width, info.height, shape, out.shape))
                left = _left(deadline)
            target = out if out is not None else np.empty(shape, dtype=np.uint8)
            damage = None
            if out is not None and self._held is not None and self._held[0] == (out.ctypes.data, out.shape):
                # out holds the frame the last grab put there: once a frame
                # newer than `after` is there (described, nothing copied),
                # bring out up to the newest by what changed.
                rc = self._read_next(h, after, left, None, 0, info, ms)
                if rc == n.TOO_SMALL:
                    rc, damage = self._update(h, out, info)
            else:
                # The newest frame still newer than `after`, into the buffer.
                rc = self._read_next(h, after, left, target.ctypes.data, target.nbytes, info, ms)
            self._held = None
            got = (info.height, info.width, 4)
            if rc == n.TOO_SMALL:
                # The frame grew: nothing was written; size it again.
                shape = self._shape = None
                continue
            _check(rc)
            if got != shape:
                self._shape = got
                if out is not None:
                    raise _mismatch("the frame changed to %dx%d while it was read; out %s was partly written"
                                   % (info.width, info.height, out.shape))
                shape = None
                continue  # it shrank: size it again
            frame = Frame(target, info.frame_number, info.timestamp_ns, info.width, info.height)
            frame.damage = damage
            if out is not None:
                held = n.FrameInfo()
                ctypes.pointer(held)[0] = info
                self._held = ((out.ctypes.data, out.shape), held)
            return frame
        raise Busy(n.BUSY, n.strerror(n.BUSY), "the frame size kept changing while it was read")

    def frames(self, timeout=None, out=None):
        """An iterator of new frames, as deskring-peek stream writes them: the
        newest frame when it starts, then each one published after it, each
        at most once and in increasing frame number (frames the reader was
        too slow for are skipped). When the producer's numbers went back (a
        restart at the same place) it goes on from the newest frame.
        timeout: seconds each frame is waited for (None: without limit, so
        a paused producer is waited for); :class:`Timeout` ends the
        iteration with that exception.
        out: None gives each frame an array of its own. An array (as for
        grab(out=)) is reused for every frame: each frame's ``array`` is this
        very object, brought up to date as grab(out=) does (only what changed
        since the frame before, when out still holds it: the frame's
        ``damage``; None when written whole), so a frame's pixels last until
        the next one is taken. An out that cannot take the frame raises
        :class:`FrameMismatch` from the iteration."""
        seconds = float("inf") if timeout is None else timeout
        _ms(seconds, "timeout")  # refused at the call, not at the first frame
        if out is not None:
            why = _check_out(out)
            if why:
                raise _mismatch(why)
        self._handle()
        return self._frames(seconds, out)

    def _frames(self, seconds, out):
        after = 0
        while True:
            try:
                frame = self.grab(newer_than=after, timeout=seconds, out=out)
            except SequenceWentBack as e:
                after = max(e.frame_number - 1, 0)
                continue
            after = frame.frame_number
            yield frame

    def _update(self, h, out, info):
        """deskring_read_update of out, which holds the frame self._held
        names: (result, damage), damage None when out was written whole."""
        up = n.Update()
        rc = n.lib().deskring_read_update(h, ctypes.byref(self._held[1]), out.ctypes.data, out.nbytes,
                                           ctypes.byref(info), ctypes.byref(up))
        if rc != n.OK or up.whole:
            return rc, None
        return rc, [(r.x, r.y, r.width, r.height) for r in up.rects[:up.rect_count]]

    def _read_next(self, h, after, ms, pixels, capacity, info, asked):
        """deskring_read_next_frame waiting up to ms milliseconds (None: no
        limit) in calls of at most _SLICE_MS, so a signal handler runs
        between them. The library tells the two ways of getting nothing
        apart: TIMEOUT when nothing newer came, BUSY when newer frames came
        but every read met its slot being rewritten (the last call's answer
        is the one returned). A time-out is raised here, with the whole wait
        the caller asked for (asked ms) and what the producer was seen
        doing."""
        lib = n.lib()
        info_ref = ctypes.byref(info)
        deadline = _deadline(ms)
        beat = None  # (heartbeat, when), read once the first slice came back empty
        while True:
            if self._closed:
                raise _closed_error("the producer handle was closed while grab() waited")
            rc = lib.deskring_read_next_frame(h, after, _slice(deadline), pixels, capacity, info_ref)
            if rc not in (n.TIMEOUT, n.BUSY) or _left(deadline) == 0:
                break
            if beat is None:
                beat = _heartbeat(h)
        if rc == n.WENT_BACK:
            newest = info.frame_number
            raise SequenceWentBack(rc, n.strerror(rc), n.last_message(), frame_number=newest)
        if rc == n.TIMEOUT:
            raise Timeout(n.TIMEOUT, n.strerror(n.TIMEOUT), "no frame after %d %s: %s"
                          % (after, _wait_text(asked), _what_the_producer_does(h, after, beat)))
        return rc

    # ---- header and control block -------------------------------------------------
    @_uses_handle
    def status(self):
        """The producer header as a dict, plus the control block as it stands
        under "control". Keys are the names deskring-peek status prints
        (status_name, backend_name, error_name, ...; "backend" is
        backend_name under its earlier key); the slots are a list of dicts
        where peek prints slot0_width and so on."""
        h = self._handle()
        hdr = n.ProducerHeader()
        _check(n.lib().deskring_read_header(h, ctypes.byref(hdr)))
        ctl = n.ControlBlock()
        _check(n.lib().deskring_read_control(h, ctypes.byref(ctl)))
        return {
            "latest_slot": None if hdr.latest_slot == n.NO_SLOT else hdr.latest_slot,
            "frame_count": hdr.frame_count,
            "slot_seq": list(hdr.slot_seq),
            "slots": [{"width": s.width, "height": s.height, "stride": s.stride,
                       "frame_number": s.frame_number, "timestamp_ns": s.timestamp_ns} for s in hdr.slots],
            "heartbeat": hdr.heartbeat,
            "start_count": hdr.start_count,
            "status": hdr.status,
            "status_name": n.status_name(hdr.status),
            "backend_id": hdr.backend_id,
            "backend_name": n.backend_name(hdr.backend_id),
            "backend": n.backend_name(hdr.backend_id),  # the same, by its earlier key
            "error": hdr.error,
            "error_name": n.error_name(hdr.error),
            "fps": hdr.fps,
            "contract_version": hdr.contract_version,
            "control_ack": hdr.control_ack,
            "request_ack": hdr.request_ack,
            "capture_flags": hdr.capture_flags,
            "capture_flags_names": n.capture_flag_names(hdr.capture_flags),
            "control": {"seq": ctl.seq, "command": ctl.command, "command_name": n.command_name(ctl.command),
                        "fps": ctl.fps, "cursor": ctl.cursor, "request": ctl.request},
        }

    @_uses_handle
    def control(self, run=None, pause=None, stop=None, fps=None, cursor=None, request=None, wait=True,
                timeout=None):
        """Writes control values in one change of the control block.

        run / pause / stop: True to change the state (at most one of them).
        fps: frame rate (0: the producer's default).
        cursor: True / False to draw the cursor into frames or not.
        request: True asks for one frame now with a fresh token; an int is
        the token itself (the producer serves a token that differs from its
        request_ack).
        wait: wait (timeout seconds, default 2; float('inf'): no limit)
        until the producer has taken the values; :class:`Timeout` when it did
        not. The values are written whole before the wait begins, so an
        interrupted wait (KeyboardInterrupt) leaves them written.
        Returns a ControlResult(seq, acked, request).
        """
        h = self._handle()
        c = n.Control()
        commands = [cmd for flag, cmd, what in ((run, n.COMMAND_RUN, "run"), (pause, n.COMMAND_PAUSE, "pause"),
                                                (stop, n.COMMAND_STOP, "stop"))
                    if flag is not None and _switch(flag, what)]
        if len(commands) > 1:
            raise ValueError("give at most one of run, pause and stop")
        if commands:
            c.set |= n.SET_COMMAND
            c.command = commands[0]
        if fps is not None:
            c.set |= n.SET_FPS
            c.fps = _integer(fps, "fps", 0, U32_MAX)
        if cursor is not None:
            c.set |= n.SET_CURSOR
            c.cursor = 1 if _switch(cursor, "cursor") else 0
        token = None
        if request is not None and request is not False:
            if request is True:
                t = n.u32()
                _check(n.lib().deskring_new_request(h, ctypes.byref(t)))
                token = t.value
            else:
                token = _integer(request, "request (True or a token)", 0, U32_MAX)
            c.set |= n.SET_REQUEST
            c.request = token
        if not c.set:
            raise ValueError("nothing to change: give run, pause, stop, fps, cursor or request")
        wait = _switch(wait, "wait")
        ms = _ms(DEFAULT_ACK_TIMEOUT if timeout is None else timeout, "timeout") if wait else 0
        seq = n.u32()
        lib = n.lib()
        _check(lib.deskring_write_control(h, ctypes.byref(c), 0, ctypes.byref(seq)))
        if wait:
            # The acknowledgement, in short waits (at least one look).
            beat = _heartbeat(h)
            deadline = _deadline(max(ms, 1) if ms is not None else None)
            while True:
                rc = lib.deskring_wait_ack(h, seq.value, _slice(deadline))
                if rc != n.TIMEOUT or _left(deadline) == 0:
                    break
            if rc == n.TIMEOUT:
                hdr = n.ProducerHeader()
                frozen = (_frozen_for(hdr, beat)
                          if lib.deskring_read_header(h, ctypes.byref(hdr)) == n.OK else None)
                why = ("the producer is frozen: its heartbeat has not moved for %.1f s" % frozen
                       if frozen is not None else "the producer has not taken them (control_ack %d)"
                       % hdr.control_ack)
                raise Timeout(rc, n.strerror(rc), "control seq %d not acknowledged %s: %s; the values stay written "
                              "and take effect when it resumes" % (seq.value, _wait_text(ms), why))
            _check(rc)
        return ControlResult(seq.value, True if wait else None, token)


def attach(pid=None, name="deskring.exe", addr=None):
    """Attaches to a running producer: by process id (on Linux the Linux pid of
    a producer under Wine), else by executable name (the one process of that
    name; on Linux only those of this process's own Wine prefix count,
    WINEPREFIX or ~/.wine: with none there but some in other prefixes,
    NotFound names them, and pid= picks one). addr is the region's base (the producer= address of the
    "region: contract ready" line); None finds it by scanning the process's
    memory. Raises NotFound / Ambiguous, AccessDenied, NotAContract."""
    lib = n.lib()
    base = 0 if addr is None else _integer(addr, "addr")
    if addr is not None and base == 0:
        raise NotAContract(n.BAD_CONTRACT, n.strerror(n.BAD_CONTRACT), "address 0 holds no contract")
    h = n.Handle()
    if pid is not None:
        p = _integer(pid, "pid", 1, U32_MAX)
        rc = lib.deskring_attach_pid(p, base, ctypes.byref(h))
    else:
        if not name:
            raise ValueError("give a pid or a program name")
        encoded = _text_arg(name, "name")
        rc = lib.deskring_attach_name(encoded, base, ctypes.byref(h))
        if rc in (n.NO_PROCESS, n.AMBIGUOUS):
            # The library's message names the candidates (on Linux also those
            # of other Wine prefixes); with any listed, say how to choose one.
            detail = n.last_message() or n.strerror(rc)
            count = ctypes.c_size_t(0)
            if lib.deskring_list_pids(encoded, None, 0, ctypes.byref(count)) == n.OK and count.value:
                detail += "; pass pid=PID to attach() to choose one"
            raise error_for(rc, detail)
    _check(rc)
    return Producer(h.value)


def attach_memory(buffer):
    """Attaches to a region in this process's memory: a writable buffer (a
    numpy array, bytearray, mmap...) that holds the region from its first
    byte, e.g. a memory image loaded for inspection. The buffer must stay
    unchanged in size while the Producer is open (it is kept referenced)."""
    arr = np.frombuffer(buffer, dtype=np.uint8)
    if not arr.flags.writeable:
        raise ValueError("attach_memory needs a writable buffer (control values are written into it)")
    h = n.Handle()
    _check(n.lib().deskring_attach_memory(arr.ctypes.data, arr.nbytes, ctypes.byref(h)))
    return Producer(h.value, keep=arr)


def attach_file(path, offset=0, writable=False):
    """Attaches to a file that holds the region at `offset`: a saved memory
    image, a file under /dev/shm, a virtual machine's memory file. Read-only
    unless writable=True (control() then writes into the file)."""
    offset = _integer(offset, "offset")
    writable = _switch(writable, "writable")
    h = n.Handle()
    _check(n.lib().deskring_attach_file(_text_arg(path, "path"), offset, 1 if writable else 0, ctypes.byref(h)))
    return Producer(h.value)


def attach_guest(path, machine="pc", ram_size=None, ranges=None, cr3=None, gva=None, writable=False):
    """Attaches to a producer inside a virtual machine, through the guest's
    RAM as a file (a QEMU memory-backend-file under /dev/shm or hugetlbfs, a
    raw dump): the region is found by its header and the guest's own page
    tables, no guest driver needed. machine: "pc" or "q35" (QEMU's split of
    RAM around the hole below 4 GiB) or "raw" (file offset = guest-physical
    address); ram_size: bytes of guest RAM (None: the file's length); ranges:
    [(guest_physical, size, file_offset), ...] instead of machine. cr3 (the
    producer's page-table base) and gva (its region's guest-virtual address,
    the producer= address of its log line) replace the search when known.
    Read-only unless writable=True. Raises NotFound (no region yet: a
    producer that is starting), Ambiguous (several regions), AccessDenied.
    Producer.guest_info() says what was found. Not yet stable: its arguments
    and guest_info() may change in any release, as the library's virtual
    machine interface may."""
    o = n.GuestOptions()
    o.machine = _text_arg(machine, "machine") if machine else None
    o.ram_size = 0 if ram_size is None else _integer(ram_size, "ram_size")
    keep = None
    if ranges:
        keep = (n.GuestRange * len(ranges))(*[n.GuestRange(_integer(g, "ranges: guest_physical"),
                                                           _integer(sz, "ranges: size"),
                                                           _integer(off, "ranges: file_offset"))
                                              for g, sz, off in ranges])
        o.ranges = keep
        o.range_count = len(ranges)
    o.cr3 = 0 if cr3 is None else _integer(cr3, "cr3")
    o.gva = 0 if gva is None else _integer(gva, "gva")
    o.writable = 1 if _switch(writable, "writable") else 0
    h = n.Handle()
    _check(n.lib().deskring_attach_guest(_text_arg(path, "path"), ctypes.byref(o), ctypes.byref(h)))
    return Producer(h.value)
