#!/usr/bin/env python3
"""Sets a whole chain run beside the floor of its own file work.

    bench/floor_bench.py [--scale N] [--dir DIR] [--runs N] [--bin DIR] [--floor PROGRAM]
                         [--revision REV] [--count] [--before DIR]

Writes a fresh sample installation (korvel-mksample DIR REV --scale N, 1.10
A11 by default; the same bytes every time) for every run, then
  1. runs korvel-upgrade once under strace and writes the plan of the
     run's file work: per stage (one journal each) every data file it opened
     for reading, and every new file with the bytes written to it and the name
     it was renamed to;
  2. runs korvel-upgrade and korvel-floor (bench/floor/floor.cpp) on that plan
     N times each, the two alternating (which goes first alternates too), each
     on a fresh sample that is flushed to the disk before the clock starts, and prints every time, the ratio updater / floor of each
     pair and the median ratio with the lowest and highest;
  3. with --count, counts the system calls and flushes of both (strace -c -f)
     and the updater's peak memory (/usr/bin/time -v).

The floor reads each data file once a stage, writes each new file once in
64 KiB pieces, flushes it, renames it over its target, and flushes each
directory it renamed in once a stage: the run's file work with no journal,
no attributes, no identity checks and no conversion.

--before DIR adds the korvel-upgrade of another build (an earlier commit's, say) to
every repetition: the three programs take turns (the order rotates), each on a fresh
sample, and its ratio to the floor of the same repetition is printed beside ours; with
--count its system calls, flushes and peak memory are counted too.

--dir picks where the copies lie: a directory on the disk (default /tmp), or
/dev/shm to take the disk's waits out of both and leave the work around them.
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
ap = argparse.ArgumentParser()
ap.add_argument("--scale", type=int, default=200)
ap.add_argument("--revision", default="1.10 A11")
ap.add_argument("--dir", default="/tmp")
ap.add_argument("--runs", type=int, default=5)
ap.add_argument("--bin", default=os.path.join(here, "..", "build", "release"))
ap.add_argument("--floor", default=os.path.join(here, "..", "build", "default", "korvel-floor"))
ap.add_argument("--count", action="store_true")
ap.add_argument("--before")
args = ap.parse_args()
bindir = os.path.abspath(args.bin)
upgrade = os.path.join(bindir, "korvel-upgrade")
mksample = os.path.join(bindir, "korvel-mksample")
floor = os.path.abspath(args.floor)
before = os.path.join(os.path.abspath(args.before), "korvel-upgrade") if args.before else None
work = tempfile.mkdtemp(prefix="kf-", dir=args.dir)
root = os.path.join(work, "bbs")
plan_path = os.path.join(work, "plan.txt")


def fresh():
    shutil.rmtree(root, ignore_errors=True)
    subprocess.run([mksample, root, args.revision, "--scale", str(args.scale)], check=True,
                   stdout=subprocess.DEVNULL)
    os.sync()


def run(argv):
    start = time.perf_counter()
    subprocess.run(argv, cwd=root, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


OPEN = re.compile(r'^\d+\s+openat\([^,]*, "[^"]*", ([A-Z_|]+)(?:, \d+)?\) = (\d+)<([^>]*)>')
WRITE = re.compile(r'^\d+\s+p?write(?:64)?\((\d+)<[^>]*>, .*\) = (\d+)$')
CLOSE_FD = re.compile(r'^\d+\s+close\((\d+)<')
RENAME = re.compile(r'^\d+\s+renameat2?\(\d+<([^>]*)>, "([^"]*)", \d+<([^>]*)>, "([^"]*)"')


def make_plan():
    fresh()
    trace = os.path.join(work, "trace.txt")
    subprocess.run(["strace", "-f", "-y", "-s", "0", "-o", trace, "-e",
                    "trace=openat,write,pwrite64,close,renameat,renameat2", upgrade],
                   cwd=root, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    prefix = root + "/"
    lines = []
    written = {}   # path of a new file -> bytes written to it
    open_new = {}  # fd -> path of a new file
    for line in open(trace):
        m = OPEN.match(line)
        if m:
            flags, fd, path = m.group(1), m.group(2), m.group(3)
            if not path.startswith(prefix) or "O_DIRECTORY" in flags or "O_PATH" in flags:
                continue
            name = path[len(prefix):]
            if name.endswith("korvel-upgrade.journal"):
                if "O_CREAT" in flags:
                    lines.append("stage")
                continue
            if "O_CREAT" in flags:
                written[name] = 0
                open_new[fd] = name
            elif name not in written:
                lines.append("read " + name)
            continue
        m = WRITE.match(line)
        if m and m.group(1) in open_new:
            written[open_new[m.group(1)]] += int(m.group(2))
            continue
        m = CLOSE_FD.match(line)
        if m:
            open_new.pop(m.group(1), None)
            continue
        m = RENAME.match(line)
        if m:
            src = os.path.join(m.group(1), m.group(2))[len(prefix):]
            dst = os.path.join(m.group(3), m.group(4))[len(prefix):]
            if src in written:
                lines.append("new %s %s %d" % (src, dst, written.pop(src)))
    with open(plan_path, "w") as f:
        f.write("\n".join(lines) + "\n")
    news = sum(1 for l in lines if l.startswith("new "))
    reads = len(set(l for l in lines if l.startswith("read ")))
    stages = sum(1 for l in lines if l == "stage")
    print("plan: %d stages, %d new files, %d files read" % (stages, news, reads))
    return news


def counts(argv):
    fresh()
    out = os.path.join(work, "count.txt")
    subprocess.run(["strace", "-c", "-f", "-o", out] + argv, cwd=root, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    total, fsyncs = 0, 0
    for line in open(out):
        f = line.split()
        if len(f) >= 5 and f[-1] == "total":
            total = int(f[3])
        elif len(f) >= 5 and f[-1] in ("fsync", "fdatasync"):
            fsyncs += int(f[3])
    return total, fsyncs


def peak_kib(program):
    fresh()
    r = subprocess.run(["/usr/bin/time", "-v", program], cwd=root, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", r.stderr).group(1))


news = make_plan()
names = ["upgrade", "floor"] + (["before"] if before else [])
argv = {"upgrade": [upgrade], "floor": [floor, plan_path, root], "before": [before]}
times = {name: [] for name in names}
ratios = {name: [] for name in names if name != "floor"}
for i in range(args.runs):
    pair = {}
    k = i % len(names)
    for which in names[k:] + names[:k]:
        fresh()
        pair[which] = run(argv[which])
    for name in names:
        times[name].append(pair[name])
    for name in ratios:
        ratios[name].append(pair[name] / pair["floor"])
    print("run %d: " % (i + 1) + ", ".join("%s %.3f s" % (n, pair[n]) for n in names) + "; " +
          ", ".join("%s/floor %.2f" % (n, ratios[n][-1]) for n in ratios))
    sys.stdout.flush()
for name in ratios:
    r = ratios[name]
    print("scale %d in %s: %s median %.3f s, floor median %.3f s, ratio %.2f [%.2f-%.2f]" %
          (args.scale, args.dir, name, statistics.median(times[name]), statistics.median(times["floor"]),
           statistics.median(r), min(r), max(r)))
if args.count:
    f_calls, f_sync = counts(argv["floor"])
    for name in ratios:
        calls, syncs = counts(argv[name])
        print("%s: system calls %d, floor %d (%.2fx); flushes %d (%.2f a new file), floor %d; peak memory %.1f MiB" %
              (name, calls, f_calls, calls / f_calls, syncs, syncs / news, f_sync, peak_kib(argv[name][0]) / 1024.0))
shutil.rmtree(work, ignore_errors=True)
