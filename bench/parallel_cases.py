#!/usr/bin/env python3
"""Block-parallel decoding on the hard cases: time and peak memory of unpack
at several CPU counts, for one build or two builds side by side (before and
after a change), with every run's result checked against the serial path.

    bench/parallel_cases.py [--rounds N] [--cpus "0 0-1 0-3 0-7"]
                            [--work DIR] [--cases a,b,...] BUILD [BUILD...]

Each BUILD is a build folder with bin/unpack; the last one also needs
bin/make_stream, which writes every input into the work folder (default
/tmp/unpack-parallel-cases) on the first run: the 12 GiB of zeros take a few
minutes. Rounds run every case, CPU set and build in turn (A B A B ...), so
the builds are paired against the machine's drift; the table gives medians
of wall seconds and peak resident memory (MiB) per build and CPU set, the
median over rounds of each build's time against the same build on the
first CPU set in the same round (one CPU: the serial decoder), and of the
last build's time against the first build's in the same round. Before timing, every case is run once per build and
CPU set with its output hashed: output, standard error and exit status
must equal those of the first build on the first CPU set (`taskset -c 0
unpack`), else the row is marked DIFFERS.

Cases (inputs made by the project's writer, make_stream):
  one-byte-blocks  100,000 blocks of one byte each, sizes in the headers
  zeros-12x1G      12 blocks of 1 GiB of zeros, sizes in the headers
  single-block     the corpus's texinfo-data.tar.xz (one block)
  unsized          96 MiB of text in 4 MiB blocks without sizes
  corpus-4-blocks  the corpus's valgrind-data.tar.xz (four sized blocks)
  code-14x24M      336 MiB of machine code (/usr/bin) in 24 MiB sized blocks
  code-5-blocks    105 MiB of machine code: four 24 MiB blocks and one of 9
  lying-header     a Block Header declaring 3 GiB of data for 1 MiB of
                   output, followed by 512 MiB of noise (fails, as serially)
  write-error      code-14x24M with standard output on /dev/full: the time
                   until unpack reports the write error
"""
import argparse
import hashlib
import os
import resource
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORPUS = os.environ.get("UNPACK_CORPUS", os.path.join(ROOT, "..", "shared", "corpus"))
ALL_CASES = ["one-byte-blocks", "zeros-12x1G", "single-block", "unsized", "corpus-4-blocks",
             "code-14x24M", "code-5-blocks", "lying-header", "write-error"]


def make_stream(build, args, source_cmd, out):
    if os.path.exists(out) and os.path.getsize(out) > 0:
        return
    tmp = out + ".part"
    with open(tmp, "wb") as f:
        src = subprocess.Popen(source_cmd, shell=True, stdout=subprocess.PIPE)
        subprocess.check_call([os.path.join(build, "bin", "make_stream")] + args, stdin=src.stdout, stdout=f)
        src.stdout.close()
        src.wait()
    os.rename(tmp, out)


def code_tar(work):
    path = os.path.join(work, "code.tar")
    if not os.path.exists(path):
        subprocess.call("tar cf - /usr/bin 2>/dev/null | head -c 336M > %s.part; mv %s.part %s" % (path, path, path),
                        shell=True)
    return path


def text_tar(work):
    path = os.path.join(work, "text.tar")
    if not os.path.exists(path):
        subprocess.call("tar cf - /usr/include /usr/share/doc /usr/share/perl /usr/share/man 2>/dev/null"
                        " | head -c 96M > %s.part; mv %s.part %s" % (path, path, path), shell=True)
    return path


def prepare(case, build, work):
    """Writes the case's input if needed; returns its path."""
    p = os.path.join(work, case + ".xz")
    if case == "one-byte-blocks":
        make_stream(build, ["--block-size", "1", "--size-fields"], "head -c 100000 %s" % text_tar(work), p)
    elif case == "zeros-12x1G":
        make_stream(build, ["--block-size", "1G", "--size-fields"], "head -c 12G /dev/zero", p)
    elif case == "single-block":
        p = os.path.join(CORPUS, "texinfo-data.tar.xz")
    elif case == "unsized":
        make_stream(build, ["--block-size", "4M"], "cat %s" % text_tar(work), p)
    elif case == "corpus-4-blocks":
        p = os.path.join(CORPUS, "valgrind-data.tar.xz")
    elif case in ("code-14x24M", "write-error"):
        p = os.path.join(work, "code-14x24M.xz")
        make_stream(build, ["--block-size", "24M", "--size-fields"], "cat %s" % code_tar(work), p)
    elif case == "code-5-blocks":
        make_stream(build, ["--block-size", "24M", "--size-fields"], "head -c 105M %s" % code_tar(work), p)
    elif case == "lying-header":
        if not os.path.exists(p):
            lie = os.path.join(work, "lie.xz")
            make_stream(build, ["--size-fields", "--declared-compressed-size", "3G"],
                        "head -c 1M %s" % code_tar(work), lie)
            with open(lie, "rb") as f:
                head = f.read(12 + 1024)
            header_end = 12 + (head[12] + 1) * 4
            with open(p + ".part", "wb") as f:
                f.write(head[:header_end])
                # Noise that is the same on every machine: a hash chain.
                block = hashlib.sha512(b"noise").digest()
                chunk = bytearray()
                while len(chunk) < 1 << 20:
                    block = hashlib.sha512(block).digest()
                    chunk += block
                for _ in range(512):
                    f.write(chunk)
            os.rename(p + ".part", p)
    return p


def run(unpack, cpus, path, out_path, want_hash):
    """One run of unpack: (wall seconds, peak KiB, exit status, stderr, output hash).
    Peak memory comes from /usr/bin/time (a fork of this Python process would
    count Python's own pages); stderr has the program's path taken out."""
    peak_file = os.path.join(os.path.dirname(out_path) if out_path.startswith("/tmp") else "/tmp",
                             "parallel_cases_peak.%d" % os.getpid())
    cmd = ["/usr/bin/time", "-f", "%M", "-o", peak_file, "taskset", "-c", cpus, unpack]
    with open(path, "rb") as fin, open(out_path, "wb") as fout:
        start = time.perf_counter()
        proc = subprocess.Popen(cmd, stdin=fin, stdout=subprocess.PIPE if want_hash else fout,
                                stderr=subprocess.PIPE)
        digest = hashlib.sha256()
        if want_hash:
            while True:
                piece = proc.stdout.read(1 << 20)
                if not piece:
                    break
                digest.update(piece)
        err = proc.stderr.read()
        _, status, _ = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
    with open(peak_file) as f:
        peak = int(f.read().split()[-1])
    err = err.replace(unpack.encode(), b"unpack")
    return wall, peak, proc.returncode, err, digest.hexdigest() if want_hash else ""


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--cpus", default="0 0-1 0-3 0-7", help="CPU lists for taskset; the first is the serial one")
    ap.add_argument("--work", default="/tmp/unpack-parallel-cases")
    ap.add_argument("--cases", default=",".join(ALL_CASES))
    ap.add_argument("--no-check", action="store_true", help="skip the result check (the 12 GiB hash takes a while)")
    ap.add_argument("builds", nargs="+")
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    cpus_list = a.cpus.split()
    cases = a.cases.split(",")
    unpacks = [os.path.join(b, "bin", "unpack") for b in a.builds]
    inputs = {c: prepare(c, a.builds[-1], a.work) for c in cases}

    def out_for(case):
        return "/dev/full" if case == "write-error" else "/dev/null"

    differs = set()
    if not a.no_check:
        for c in cases:
            ref = None
            for u in unpacks:
                for cpus in cpus_list:
                    want_hash = c != "write-error"
                    _, _, code, err, h = run(u, cpus, inputs[c], out_for(c), want_hash)
                    got = (code, err, h)
                    if ref is None:
                        ref = got
                    elif got != ref:
                        differs.add((c, u, cpus))
                        print("DIFFERS: %s %s cpus %s: exit %d %r, serial exit %d %r" %
                              (c, u, cpus, code, err[:80], ref[0], ref[1][:80]), file=sys.stderr)
    times = {}
    peaks = {}
    for _ in range(a.rounds):
        for c in cases:
            for cpus in cpus_list:
                for u in unpacks:
                    wall, peak, _, _, _ = run(u, cpus, inputs[c], out_for(c), False)
                    times.setdefault((c, cpus, u), []).append(wall)
                    peaks.setdefault((c, cpus, u), []).append(peak)
    names = a.builds
    print("%s, %d rounds, CPU sets %s, builds %s" % (time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
                                                     a.rounds, " / ".join(cpus_list), " / ".join(a.builds)))
    head = "| case | CPUs |" + "".join(" %s s | %s MiB | %s vs 1 CPU |" % (n, n, n) for n in names)
    if len(unpacks) > 1:
        head += " %s / %s |" % (names[-1], names[0])
    print(head)
    print("|" + "---|" * (head.count("|") - 1))
    for c in cases:
        for cpus in cpus_list:
            row = "| %s | %s |" % (c, cpus)
            for u in unpacks:
                t = statistics.median(times[(c, cpus, u)])
                ratio = statistics.median(a / b for a, b in zip(times[(c, cpus, u)], times[(c, cpus_list[0], u)]))
                m = statistics.median(peaks[(c, cpus, u)]) / 1024
                mark = " DIFFERS" if (c, u, cpus) in differs else ""
                row += " %.3f%s | %.1f | %.2fx |" % (t, mark, m, ratio)
            if len(unpacks) > 1:
                row += " %.2fx |" % statistics.median(
                    a / b for a, b in zip(times[(c, cpus, unpacks[-1])], times[(c, cpus, unpacks[0])]))
            print(row)
    return 1 if differs else 0


if __name__ == "__main__":
    sys.exit(main())
