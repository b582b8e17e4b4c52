#!/usr/bin/env python3
"""Samples Wine processes from the Linux side for a while: VmRSS, VmSize,
threads and open descriptors out of /proc, one CSV line per process per
sample.

usage: unix_sampler.py SECONDS INTERVAL OUT.csv NAME:PID...
A process that has gone is skipped from then on."""
import os
import sys
import time


def sample(pid):
    vals = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmSize", "Threads"):
                vals[key] = int(rest.split()[0])
    vals["fds"] = len(os.listdir("/proc/%d/fd" % pid))
    return vals


def main():
    seconds, interval, out = float(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
    procs = [(a.split(":")[0], int(a.split(":")[1])) for a in sys.argv[4:]]
    start = time.monotonic()
    with open(out, "w") as f:
        f.write("t_s,name,vm_rss_kib,vm_size_kib,threads,fds\n")
        while procs and time.monotonic() - start < seconds:
            t = time.monotonic() - start
            for name, pid in list(procs):
                try:
                    v = sample(pid)
                except (OSError, ValueError):
                    procs.remove((name, pid))
                    continue
                f.write("%.2f,%s,%d,%d,%d,%d\n" % (t, name, v["VmRSS"], v["VmSize"], v["Threads"], v["fds"]))
            f.flush()
            time.sleep(interval)


main()
