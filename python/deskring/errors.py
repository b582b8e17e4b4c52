"""Exceptions raised by the deskring package.

Every error that comes from the consumer library carries the library's result
code (``code``) and its message (``message``, from the library's code-to-text
function), so a script can log exactly what the library said.
"""


class DeskringError(Exception):
    """Base of every error of this package."""

    def __init__(self, code, message, detail=None):
        self.code = code          # the library's result code (enum deskring_code)
        self.message = message    # the library's text for the code (deskring_strerror)
        self.detail = detail or message  # what failed, as the library reported it
        super().__init__("%s (code %d)" % (self.detail, code))


class ProducerGone(DeskringError):
    """The producer's process has exited or its memory can no longer be read."""


class NotAContract(DeskringError):
    """The memory at the address is not a producer's region (or holds a
    descriptor no producer would write)."""


class NotFound(DeskringError):
    """No producer process (or no region in it) was found to attach to."""


class Ambiguous(NotFound):
    """Several processes by that name, or several regions in the process:
    name the one meant (pid=, addr=)."""


class AccessDenied(DeskringError, PermissionError):
    """The system refused access to the producer's process."""


class Timeout(DeskringError):
    """What was waited for (a newer frame, an acknowledgement) did not come in
    time."""


class Busy(DeskringError):
    """Every read met a slot being written: the producer outran the reader."""


class NoFrame(DeskringError):
    """The producer has not published any frame yet."""


class FrameMismatch(DeskringError, ValueError):
    """The caller's ``out`` array does not fit the frame."""


class SequenceWentBack(DeskringError):
    """The producer's frame numbers went back: its frame_count stands below a
    number this Producer has read before. Either the producer restarted at
    the same place (its numbers begin again at 1) or the higher number was a
    value another consumer wrote into the header, since replaced by the
    producer's own. Raised once: from then on the producer's current count is
    the highest this Producer has seen. A number the producer has simply not
    reached yet is no such case: grab waits for it (Timeout when it does not
    come in time).

    ``frame_number`` is the producer's newest frame number (0: nothing
    published since); a loop resumes from the newest frame with
    ``grab(newer_than=err.frame_number - 1)`` (or ``newer_than=0`` when it
    is 0)."""

    def __init__(self, code, message, detail=None, frame_number=0):
        super().__init__(code, message, detail)
        self.frame_number = frame_number
