"""deskring: frames of a running deskring producer as numpy arrays, and its
control block from a script.

    import deskring
    with deskring.attach() as producer:          # the one deskring.exe running
        frame = producer.grab()                  # newest complete frame
        frame.array                              # (height, width, 4) uint8: B, G, R, no alpha
        deskring.to_rgba(frame.array)            # in place: RGBA, alpha 255 (or rgb_view, to_rgb)
        producer.control(fps=10)                 # acknowledged by the producer
        print(producer.status()["fps"])

Every read and write goes through the consumer library (libdeskring_consumer),
which implements the contract's protocol; see deskring._native for how the
library is found.
"""
from .errors import (AccessDenied, Ambiguous, Busy, DeskringError, FrameMismatch, NoFrame, NotAContract,
                     NotFound, ProducerGone, SequenceWentBack, Timeout)
from ._native import VERSION as __version__
from ._native import (CAPTURE_BLOCKED, CAPTURE_DISCONNECTED, CAPTURE_FAILING, CAPTURE_NO_ACCESS, CAPTURE_NO_DUPLICATION,
                      CAPTURE_PROTECTED)
from .pixels import rgb_view, to_png, to_rgb, to_rgba
from .producer import ControlResult, Frame, Producer, attach, attach_file, attach_guest, attach_memory


__all__ = ["attach", "attach_memory", "attach_file", "attach_guest", "Producer", "Frame", "ControlResult", "DeskringError",
           "ProducerGone", "NotAContract", "NotFound", "Ambiguous", "AccessDenied", "Timeout", "Busy", "NoFrame",
           "FrameMismatch", "SequenceWentBack", "rgb_view", "to_png", "to_rgb", "to_rgba", "CAPTURE_BLOCKED", "CAPTURE_NO_ACCESS",
           "CAPTURE_DISCONNECTED", "CAPTURE_NO_DUPLICATION", "CAPTURE_FAILING", "CAPTURE_PROTECTED"]
