#!/usr/bin/env python3
"""The soak's one summary, from what tools/soak.sh left in its work folder.

Environment: SOAK_WORK (the folder), SOAK_SECS, SOAK_SEED, SOAK_WALL (wall
seconds of the whole run), SOAK_RCS ("name=status ..." of the consumers).
Prints the summary; exit status 1 when any violation was found.
"""
import csv
import os
import re
import sys

work = os.environ["SOAK_WORK"]
secs = int(os.environ["SOAK_SECS"])
violations = []


def text(name):
    try:
        with open(os.path.join(work, name), "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""


def fields(line):
    """'a b 1, c 2 -> 3' style summary: every 'words NUMBER' pair."""
    out = {}
    for m in re.finditer(r"([a-z][a-z _]*?) (-?[0-9.]+)(?: -> ([0-9.]+))?(?=[,;)( ]|$)", line):
        key = m.group(1).strip()
        out[key] = float(m.group(2)) if m.group(3) is None else (float(m.group(2)), float(m.group(3)))
    return out


def summary_line(name, prefix):
    for line in text(name).splitlines():
        if line.startswith(prefix + ":") and "episodes by kind" not in line:
            return line
    return ""


def kv(name):
    out = {}
    for line in text(name).splitlines():
        if "=" in line:
            k, v = line.split("=", 1)
            out[k.strip()] = v.strip()
    return out


def n(value):
    return int(value) if isinstance(value, float) else value


# ---- the consumers' own verdicts -------------------------------------------------------
rcs = dict(item.split("=") for item in os.environ.get("SOAK_RCS", "").split())
meaning = {"1": "found violations", "2": "could not attach or bad usage", "3": "saw the producer go away",
           "124": "did not finish in time"}
for name, rc in rcs.items():
    if rc != "0":
        violations.append("%s %s (exit %s)" % (name, meaning.get(rc, "failed"), rc))
        # What the program said: the first and the last lines of its
        # standard error (the attach line comes first, a late complaint
        # last), and whether its summary on standard output was written.
        err = text(name + ".err").strip().splitlines()
        shown = err if len(err) <= 12 else err[:4] + ["..."] + err[-8:]
        for line in shown:
            violations.append("    " + line[:200])
        if not err:
            violations.append("    (nothing on standard error)")
        if not text(name + ".out").strip():
            violations.append("    (nothing on standard output)")

readers = {p: fields(summary_line(p + "_reader.out", "soak_reader")) for p in ("main", "plain")}
monitors = {p: fields(summary_line(p + "_monitor.out", "soak_monitor")) for p in ("main", "plain")}
fuzz_line = summary_line("fuzz.out", "soak_fuzz")
fuzz = fields(fuzz_line)
kinds = ""
for line in text("fuzz.out").splitlines():
    if "episodes by kind" in line:
        kinds = line.split(":", 2)[2].strip()

# ---- the producers -----------------------------------------------------------------------
status = {}
for p in ("main", "plain"):
    s = kv(p + ".status")
    status[p] = s
    if text(p + ".alive").strip() != "1":
        violations.append("the %s producer was not running at the end" % p)
    if s.get("heartbeat_alive") != "1":
        violations.append("the %s producer's heartbeat did not move in the last 1.5 s" % p)
    if s.get("error") != "0":
        violations.append("the %s producer's error word is %s" % (p, s.get("error")))
    if s.get("backend_id") != "1":
        violations.append("the %s producer's backend_id is %s" % (p, s.get("backend_id")))
    if s.get("status") != "1":
        violations.append("the %s producer's status at the end is %s, not running" % (p, s.get("status")))
    # Only the producer's own lines: anything else (a crash report, a
    # complaint of the stand-in about a record) is a fault.
    for line in text(p + ".log").splitlines():
        if not re.match(r"^(region: |eyes: |eyes\(nvfbc\): )", line):
            violations.append("the %s producer's log has: %s" % (p, line[:160]))
            break

# ---- faults: what the stand-in's schedule injected up to the newest grab read --------
def injected(last_grab, invalidate, fail, zero):
    inv = fl = zr = 0
    for g in range(1, last_grab + 1):
        if invalidate and g % invalidate == 0:
            inv += 1
        elif fail and g % fail == 0:
            fl += 1
        elif zero and g % zero == 0:
            zr += 1
    return inv, fl, zr


main_grab = n(readers["main"].get("last grab", 0))
plain_grab = n(readers["plain"].get("last grab", 0))
inv, flagged, main_zero = injected(main_grab, 601, 83, 31)
_, plain_fail, plain_zero = injected(plain_grab, 0, 13, 11)
main_log = text("main.log")
r3 = len(re.findall(r"^eyes\(nvfbc\): session invalidated \(r=-3\), recreating$", main_log, re.M))
r7 = len(re.findall(r"^eyes\(nvfbc\): session invalidated \(r=-7\), recreating$", main_log, re.M))
other = len(re.findall(r"^eyes\(nvfbc\): session invalidated", main_log, re.M)) - r3 - r7
plain_recreations = len(re.findall(r"session invalidated", text("plain.log")))
# Every fault before the newest grab read was followed by frames (that grab),
# so each was recovered from; each of the first two kinds must have been met
# by a recreation.
if r3 < inv:
    violations.append("%d invalidations before grab %d, only %d recreations for r=-3" % (inv, main_grab, r3))
if r7 < flagged:
    violations.append("%d flagged failures before grab %d, only %d recreations for r=-7" % (flagged, main_grab, r7))
if other:
    violations.append("%d recreations for other results (the word after a good grab must be ignored)" % other)
if plain_recreations:
    violations.append("%d recreations in the plain producer, whose failures carry no word" % plain_recreations)
if main_grab == 0 or plain_grab == 0:
    violations.append("no grab number read (main %d, plain %d)" % (main_grab, plain_grab))

# ---- memory, handles, threads after warm-up ---------------------------------------------
warmup = min(max(0.2 * secs, 5.0), 60.0)
MIB = 1 << 20
# Allowed growth from start to end. The capture stand-in keeps every released
# session record allocated (so that a late call on it is caught), some tens of
# bytes per recreation; the allowance covers that and nothing more.
KIB = 1024
STANDIN_BYTES_PER_RECREATION = 64


def tolerance(column, recreations):
    standin = STANDIN_BYTES_PER_RECREATION * recreations
    return {"private_bytes": 512 * KIB + standin, "working_set": MIB + standin, "handles": 1, "threads": 0,
            "vm_rss_kib": (MIB + standin) // KIB, "vm_size_kib": 4 * KIB, "fds": 1}[column]


def rows(name, who=None):
    try:
        with open(os.path.join(work, name), newline="") as f:
            out = []
            for r in csv.DictReader(f):
                if who and r.get("name") != who:
                    continue
                out.append(r)
            return out
    except OSError:
        return []


def growth(p, samples, tcol, scale, cols, recreations):
    """Start and end: the largest sample in the first and in the last quarter
    after warm-up. Single samples swing with the capture library's sessions
    (each new session's frame buffer is given back at release and filled
    again by the frames that follow), while a leak lifts the top of the
    swing; peak: the largest sample after warm-up."""
    after = [r for r in samples if float(r[tcol]) / scale >= warmup]
    res = {}
    if len(after) < 8:
        violations.append("%s: too few samples after warm-up (%d)" % (p, len(after)))
        return res
    k = max(4, len(after) // 4)
    for c in cols:
        vals = [int(r[c]) for r in after]
        start, end = max(vals[:k]), max(vals[-k:])
        res[c] = (start, end, max(vals))
        if end - start > tolerance(c, recreations):
            violations.append("%s: %s grew from %d to %d after warm-up" % (p, c, start, end))
    return res


mem = {}
for p, recreations in (("main", r3 + r7 + other), ("plain", plain_recreations)):
    win = growth(p, rows(p + "_mem.csv"), "t_ms", 1000.0, ["private_bytes", "working_set", "handles", "threads"],
                 recreations)
    unix = growth(p + " (unix)", rows("unix_mem.csv", p), "t_s", 1.0, ["vm_rss_kib", "vm_size_kib", "threads", "fds"],
                  recreations)
    mem[p] = (win, unix)

# ---- heartbeat ------------------------------------------------------------------------------
for p in ("main", "plain"):
    m = monitors[p]
    if not m:
        violations.append("no monitor summary for the %s producer" % p)
    elif n(m.get("stalls", 1)) != 0:
        violations.append("%s: %d heartbeat stalls longer than 1 s" % (p, n(m["stalls"])))

# ---- readers: nothing torn, every overtaken read refused ----------------------------------------
for p in ("main", "plain"):
    r = readers[p]
    if not r:
        violations.append("no reader summary for the %s producer" % p)
        continue
    if n(r.get("torn accepted", 1)) != 0:
        violations.append("%s: %d torn frames accepted" % (p, n(r["torn accepted"])))
    if n(r.get("lapped", 0)) != n(r.get("lapped refused", -1)):
        violations.append("%s: %d overtaken reads, %d refused" % (p, n(r.get("lapped", 0)), n(r.get("lapped refused", 0))))

# ---- the summary ------------------------------------------------------------------------------
def mib(v):
    return "%.2f MiB" % (v / MIB)


def change(a, b, unit=1):
    return "%s -> %s (%+d KiB)" % (mib(a * unit), mib(b * unit), (b - a) * unit // KIB)


def fmt_mem(p):
    win, unix = mem[p]
    parts = []
    if "private_bytes" in win:
        parts.append("private " + change(*win["private_bytes"][:2]))
        parts.append("working set " + change(*win["working_set"][:2]))
        parts.append("handles %d -> %d" % win["handles"][:2])
        parts.append("threads %d -> %d" % win["threads"][:2])
    if "vm_rss_kib" in unix:
        parts.append("unix RSS " + change(*unix["vm_rss_kib"][:2], unit=KIB))
        parts.append("VmSize " + change(*unix["vm_size_kib"][:2], unit=KIB))
        parts.append("unix threads %d -> %d" % unix["threads"][:2])
        parts.append("fds %d -> %d" % unix["fds"][:2])
    return ", ".join(parts) if parts else "no samples"


def reader_line(p):
    r = readers[p]
    line = ("read %d, verified %d, new %d, gaps %d, busy %d, overtaken on purpose %d (refused %d), sizes %d"
            % tuple(n(r.get(k, 0)) for k in ("frames read", "verified", "new", "gaps", "busy", "lapped",
                                              "lapped refused", "sizes")))
    if r.get("scribbled seen", 0) or r.get("scribbled refused", 0):
        line += ", scribbled descriptors seen %d, reads refused under scribbles %d" % (
            n(r.get("scribbled seen", 0)), n(r.get("scribbled refused", 0)))
    return line


def beat_line(p):
    m = monitors[p]
    hb = m.get("heartbeat", (0, 0))
    return ("%d beats, longest unchanged %d ms, longest between changes %d ms, stalls > 1 s: %d"
            % (n(hb[1] - hb[0]) if isinstance(hb, tuple) else 0, n(m.get("longest unchanged", 0)),
               n(m.get("longest between changes", 0)), n(m.get("stalls", 0))))


out = []
out.append("==== soak summary: %d s of soaking, %s s in all, seed %s ====" % (secs, os.environ.get("SOAK_WALL", "?"),
                                                                         os.environ.get("SOAK_SEED", "?")))
out.append("frames published     main %s, plain %s" % (status["main"].get("frame_count", "?"),
                                                      status["plain"].get("frame_count", "?")))
out.append("frames read          main: %s" % reader_line("main"))
out.append("                     plain: %s" % reader_line("plain"))
out.append("torn frames accepted %d" % sum(n(readers[p].get("torn accepted", 0)) for p in ("main", "plain")))
if fuzz:
    w = fuzz.get("writes tried", 0)
    out.append("control writes       tried %d: correct %d (%d of them left odd for seconds), barriers %d, words changed "
               "without odd seq %d, writers killed halfway %d; checked %d, requests served %d, starts %d, violations %d"
               % (n(w), n(fuzz.get("correct", 0)), n(fuzz.get("left odd", 0)), n(fuzz.get("barriers", 0)),
                  n(fuzz.get("without odd seq", 0)), n(fuzz.get("killed halfway", 0)), n(fuzz.get("checked", 0)),
                  n(fuzz.get("requests served", 0)), n(fuzz.get("starts", 0)), n(fuzz.get("violations", 0))))
    out.append("control episodes     %s" % kinds)
    scribbles = fields(next((l for l in text("fuzz.out").splitlines() if "header words scribbled" in l), ""))
    if scribbles:
        out.append("header scribbled     %d words in stray writes (%d of the header's %d words hit); %d scribble "
                   "episodes checked whole again within 2 s"
                   % (n(scribbles.get("header words scribbled", 0)), n(scribbles.get("header words covered", 0)),
                      n(scribbles.get("of", 48)), n(scribbles.get("scribble episodes healed", 0))))
else:
    out.append("control writes       no summary from the control writer")
out.append("faults injected      main (to grab %d): %d invalidations (each followed by a failed reopen), %d failures "
           "with the must-recreate word, %d empty frames; plain (to grab %d): %d failures without the word, %d empty "
           "frames" % (main_grab, inv, flagged, main_zero, plain_grab, plain_fail, plain_zero))
out.append("faults recovered     main: %d + %d recreations logged (r=-3, r=-7), %d for anything else; plain: %d "
           "recreations; frames kept coming after every fault" % (r3, r7, other, plain_recreations))
out.append("memory main          %s" % fmt_mem("main"))
out.append("memory plain         %s" % fmt_mem("plain"))
out.append("                     (start: the top of the first quarter after %.0f s of warm-up; end: of the last quarter)"
           % warmup)
out.append("heartbeat            main: %s" % beat_line("main"))
out.append("                     plain: %s" % beat_line("plain"))
if violations:
    out.append("VIOLATIONS           %d" % len([v for v in violations if not v.startswith("    ")]))
    out.extend("  " + v for v in violations)
else:
    out.append("violations           none")
print("\n".join(out))
sys.exit(1 if violations else 0)
