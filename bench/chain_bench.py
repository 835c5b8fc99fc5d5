#!/usr/bin/env python3
"""Measures a whole chain run on a large sample installation.

    bench/chain_bench.py [--scale N] [--bin DIR] [--dir DIR] [--no-trace] [--against DIR [--runs N]]
    bench/chain_bench.py --verify N [--scale N] [--bin DIR] [--dir DIR]

Writes a sample installation of revision 1.10 A11 with korvel-mksample at the
given scale, then
  1. runs korvel-upgrade and times every conversion line as it completes,
  2. runs it again on a fresh sample under /usr/bin/time -v for the peak memory,
  3. runs it again under strace and counts the system calls made while each
     conversion's line was open, per record of that conversion (left out with
     --no-trace; on a build that makes millions of calls it takes very long).
With --against DIR (the build directory of another korvel-upgrade, an older
commit say) it then runs the whole chain N times with each build, the two
alternating on fresh samples written by the same korvel-mksample, and prints
the time of every run, the ratio ours / other of the medians with the range
of the per-pair ratios, and the peak memory of both.

With --verify N it measures, N times over, side by side on fresh samples: a
whole run, a run with --backup DIR, --verify DIR after it and --verify, and
prints each time, the medians with their range, and the budget of --verify DIR:
the run plus one password key per user (the single-thread time of one
PBKDF2-HMAC-SHA-512 key of 1000 iterations, from korvel_bench's
PBKDF2_1000/ours when the build has it, else from --key-us).

The samples are written under --dir (default /tmp). On a machine whose disk is
busy with other work, a directory in memory (/dev/shm) takes the disk's waits
out of both builds' times alike and leaves the work of the conversions.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

ap = argparse.ArgumentParser()
ap.add_argument("--scale", type=int, default=200)
ap.add_argument("--bin", default=os.path.join(os.path.dirname(__file__), "..", "build", "default"))
ap.add_argument("--no-trace", action="store_true")
ap.add_argument("--against")
ap.add_argument("--runs", type=int, default=5)
ap.add_argument("--dir", default="/tmp")
ap.add_argument("--verify", type=int, metavar="N")
ap.add_argument("--key-us", type=float, help="one password key's time in microseconds, where no korvel_bench is built")
args = ap.parse_args()
bindir = os.path.abspath(args.bin)
upgrade = os.path.join(bindir, "korvel-upgrade")
mksample = os.path.join(bindir, "korvel-mksample")
work = tempfile.mkdtemp(prefix="kb-", dir=args.dir)
root = os.path.join(work, "bbs")


def fresh():
    shutil.rmtree(root, ignore_errors=True)
    subprocess.run([mksample, root, "1.10 A11", "--scale", str(args.scale)], check=True,
                   stdout=subprocess.DEVNULL)


def records():
    """Records each conversion works through, from the sample's file sizes."""
    data = os.path.join(root, "data")
    size = lambda p: os.path.getsize(p) if os.path.exists(p) else 0
    users = size(os.path.join(data, "users.dat")) // 1536
    mbases = size(os.path.join(data, "mbases.dat")) // 640
    fbases = size(os.path.join(data, "fbases.dat")) // 495
    jlr = sum(size(os.path.join(root, "msgs", f)) // 16 for f in os.listdir(os.path.join(root, "msgs"))
              if f.endswith(".jlr"))
    listed = sum(size(os.path.join(data, f)) // 121 for f in os.listdir(data) if f.endswith(".dir"))
    return {
        "Lastread": jlr, "group": sum(size(os.path.join(data, g)) // 63 for g in ("groups_g.dat", "groups_f.dat")),
        "filebase list": listed, "Theme": size(os.path.join(data, "theme.dat")) // 768,
        "scan": (mbases + fbases) * users, "User": users, "File Base": fbases, "Message Base": mbases,
        "Server": size(os.path.join(data, "servers.dat")) // 128, "Event": size(os.path.join(data, "event.dat")) // 412,
        "Base configuration": 1,
    }, users, mbases, fbases, listed


def key(line):
    for k in ("Lastread", "group", "filebase list", "Theme", "scan", "Base configuration", "File Base",
              "Message Base", "Server", "Event", "User"):
        if k in line:
            return k
    return None


fresh()
counts, users, mbases, fbases, listed = records()
print(f"sample: scale {args.scale}: {users} users, {mbases} message bases, {fbases} file bases, "
      f"{listed} listed files", flush=True)


def timed(argv):
    start = time.monotonic()
    r = subprocess.run(argv, cwd=root, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - start, r.returncode


def one_key_us():
    """One PBKDF2-HMAC-SHA-512 key of 1000 iterations on one thread, in microseconds."""
    bench = os.path.join(bindir, "korvel_bench")
    if os.path.exists(bench):
        out = subprocess.run([bench, "--benchmark_filter=PBKDF2_1000/ours$"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
        out = re.sub(r"\x1b\[[0-9;]*m", "", out)
        m = re.search(r"PBKDF2_1000/ours\s+([0-9.]+) us", out)
        if m:
            return float(m.group(1))
    return args.key_us


if args.verify:
    kept = os.path.join(work, "kept")
    rows = {"run": [], "run --backup DIR": [], "--verify DIR": [], "--verify": []}
    print(f"\n--verify DIR and --verify beside the run, {args.verify} repetitions (seconds):", flush=True)
    for i in range(args.verify):
        fresh()
        t_run, rc_run = timed([upgrade])
        fresh()
        shutil.rmtree(kept, ignore_errors=True)
        t_backup, rc_backup = timed([upgrade, "--backup", kept])
        t_dir, rc_dir = timed([upgrade, "--verify", kept])
        t_plain, rc_plain = timed([upgrade, "--verify"])
        for name, t in zip(rows, (t_run, t_backup, t_dir, t_plain)):
            rows[name].append(t)
        print(f"  run {t_run:7.3f} ({rc_run})  run --backup {t_backup:7.3f} ({rc_backup})  "
              f"--verify DIR {t_dir:7.3f} ({rc_dir})  --verify {t_plain:7.3f} ({rc_plain})", flush=True)
    med = lambda v: sorted(v)[len(v) // 2]
    for name, v in rows.items():
        print(f"  {name:18s} median {med(v):7.3f}  range {min(v):7.3f} - {max(v):7.3f}")
    key_us = one_key_us()
    if key_us:
        keys = users * key_us / 1e6
        budget = med(rows["run"]) + keys
        print(f"  one password key {key_us:.1f} us on one thread; {users} users: {keys:.3f} s")
        print(f"  --verify DIR: median {med(rows['--verify DIR']):.3f} s against its budget, the run plus one key "
              f"per user, {budget:.3f} s (ratio {med(rows['--verify DIR']) / budget:.3f})")
    print(f"  --verify: median {med(rows['--verify']):.3f} s against the run's {med(rows['run']):.3f} s "
          f"(ratio {med(rows['--verify']) / med(rows['run']):.3f})")
    shutil.rmtree(work, ignore_errors=True)
    sys.exit(0)

# 1. Wall time per conversion line.
proc = subprocess.Popen([upgrade], cwd=root, stdout=subprocess.PIPE)
start = last = time.monotonic()
line = b""
print("\nwall time per conversion:")
while True:
    c = proc.stdout.read(1)
    if not c:
        break
    if c == b"\n":
        now = time.monotonic()
        text = line.decode(errors="replace")
        if key(text):
            print(f"  {now - last:8.3f} s  {text}", flush=True)
        last = now
        line = b""
    else:
        line += c
        if line.endswith(b": ") and key(line.decode(errors="replace")):
            last = time.monotonic()
proc.wait()
print(f"  {time.monotonic() - start:8.3f} s  whole run, exit status {proc.returncode}")

# 2. Peak memory.
fresh()
r = subprocess.run(["/usr/bin/time", "-v", upgrade], cwd=root, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE, text=True)
peak = re.search(r"Maximum resident set size \(kbytes\): (\d+)", r.stderr)
print(f"\npeak memory: {peak.group(1) if peak else '?'} KiB", flush=True)

def peak_kib(binary):
    fresh()
    r = subprocess.run(["/usr/bin/time", "-v", binary], cwd=root, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, text=True)
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", r.stderr)
    return int(m.group(1)) if m else None


def whole_run(binary):
    fresh()
    start = time.monotonic()
    r = subprocess.run([binary], cwd=root, stdout=subprocess.DEVNULL)
    return time.monotonic() - start, r.returncode


if args.against:
    other = os.path.join(os.path.abspath(args.against), "korvel-upgrade")
    ours_t, other_t = [], []
    print(f"\nwhole chain, {args.runs} runs each, alternating (ours: {upgrade}; other: {other}):", flush=True)
    for i in range(args.runs):
        for binary, times in ((upgrade, ours_t), (other, other_t)):
            t, rc = whole_run(binary)
            times.append(t)
            print(f"  {'ours ' if binary == upgrade else 'other'} {t:8.3f} s  exit status {rc}", flush=True)
    med = lambda v: sorted(v)[len(v) // 2]
    pairs = [a / b for a, b in zip(ours_t, other_t)]
    print(f"  median ours {med(ours_t):.3f} s, other {med(other_t):.3f} s: ours/other = "
          f"{med(ours_t) / med(other_t):.3f} (per pair {min(pairs):.3f} - {max(pairs):.3f})")
    print(f"  peak memory: ours {peak_kib(upgrade)} KiB, other {peak_kib(other)} KiB", flush=True)

if args.no_trace:
    shutil.rmtree(work, ignore_errors=True)
    sys.exit(0)

# 3. System calls per record of each conversion.
fresh()
trace = os.path.join(work, "strace.out")
subprocess.run(["strace", "-f", "-qq", "-o", trace, upgrade], cwd=root, stdout=subprocess.DEVNULL, check=False)
current = None
calls = {}
for entry in open(trace, errors="replace"):
    m = re.match(r"\d+\s+(\w+)\((\d+)?(.*)", entry)
    if not m:
        continue
    name, fd, rest = m.group(1), m.group(2), m.group(3)
    if name == "write" and fd == "1":
        text = rest.split('"')[1] if '"' in rest else ""
        k = key(text)
        if k:
            current = k
        elif "\\n" in text:
            current = None
        continue
    if current:
        calls.setdefault(current, {}).setdefault(name, 0)
        calls[current][name] += 1
print("\nsystem calls per record (console writes left out):")
for k, per in calls.items():
    n = max(counts.get(k, 1), 1)
    total = sum(per.values())
    top = ", ".join(f"{c} {v / n:.2f}" for c, v in sorted(per.items(), key=lambda x: -x[1])[:6])
    print(f"  {k:20s} {n:8d} records  {total / n:7.2f} calls/record  ({top})")
shutil.rmtree(work, ignore_errors=True)
