#!/usr/bin/env python3
"""Follows a running producer and prints, once a second, how many frames it
published and how many this loop received (into one reused array).

usage: live_rate.py [--pid PID | --name deskring.exe] [--seconds N]
"""
import argparse
import time

import numpy as np

import deskring


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--pid", type=int, help="the producer's process id (on Linux the Wine process's Linux pid)")
    ap.add_argument("--name", default="deskring.exe",
                    help="the producer's executable name, when no --pid (default deskring.exe; on Linux, of "
                         "this Wine prefix only)")
    ap.add_argument("--seconds", type=float, default=0, help="stop after this long (0: until Ctrl-C)")
    args = ap.parse_args()
    try:
        follow(args)
    except KeyboardInterrupt:
        pass  # Ctrl-C: the end asked for


def follow(args):
    with deskring.attach(pid=args.pid, name=args.name) as producer:
        first = producer.grab(timeout=5)
        out = np.empty_like(first.array)
        last = first.frame_number
        start = tick = time.monotonic()
        published0, received = producer.status()["frame_count"], 0
        while not args.seconds or time.monotonic() - start < args.seconds:
            try:
                frame = producer.grab(newer_than=last, timeout=1, out=out)
            except deskring.Timeout:
                frame = None  # paused or stopped: keep reporting
            except deskring.SequenceWentBack as e:
                frame, last = None, max(e.frame_number - 1, 0)  # restarted: go on from its newest frame
            except deskring.FrameMismatch:
                frame = producer.grab(newer_than=last, timeout=1)  # the display changed size
                out = frame.array
            if frame is not None:
                last = frame.frame_number
                received += 1
            now = time.monotonic()
            if now - tick >= 1:
                s = producer.status()
                print("%s %.1f fps published, %.1f received, frame %d" % (
                    s["status_name"], (s["frame_count"] - published0) / (now - tick), received / (now - tick),
                    last), flush=True)
                published0, received, tick = s["frame_count"], 0, now


if __name__ == "__main__":
    main()
