"""Exceptions raised by the deskring package.

Every error that comes from the consumer library carries the library's result
code (``code``) and its message (``message``, from the library's code-to-text
function), so a script can log exactly what the library said.
"""


class DeskringError(Exception):
    """Base of every error of this package."""

    def __init__(self, code, message, context=None):
        self.code = code
        self.message = message
        self.context = context
        text = message if not context else "%s: %s" % (context, message)
        super().__init__("%s (code %d)" % (text, code))


class ProducerGone(DeskringError):
    """The producer's process has exited or its memory can no longer be read."""


class NotAContract(DeskringError):
    """The memory at the address is not a producer's region (or holds a
    descriptor no producer would write)."""


class NotFound(DeskringError):
    """No producer process (or no region in it) was found to attach to."""


class Timeout(DeskringError):
    """What was waited for (a newer frame, an acknowledgement) did not come in
    time."""


class Busy(DeskringError):
    """Every read met a slot being written: the producer outran the reader."""


class NoFrame(DeskringError):
    """The producer has not published any frame yet."""


class FrameMismatch(DeskringError, ValueError):
    """The caller's ``out`` array does not fit the frame."""
