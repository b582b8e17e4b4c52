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
