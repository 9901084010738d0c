#!/usr/bin/python3
"""Checkpoint indexes at work: the indexing pass against a plain decode,
whole-file decoding through an index on several CPUs against one, a 1 MiB
read at 80 % of a file, and Dask partitions per stretch.

    bench/checkpoint_speed.py [BUILD] [--work DIR] [--rounds N] [--cpus 0-7]
                              [--one 0] [--only index,whole,read,budget,dask]
                              [--files text,mixed,emacs,blocks] [--workers 1,4]

BUILD (default build) needs bin/unpack, bin/unpack-seek, bin/make_stream
and bin/unpack_seek_bench; the Dask part also BUILD/python and Debian's
python3-distributed. The inputs are written once into the work folder
(default /tmp/unpack-checkpoint-speed, about 1 GB) from the corpus
(../shared/corpus beside the tree, or UNPACK_CORPUS) by the project's
writer, each with its index beside it (`unpack-seek --checkpoint FILE`,
the default budget of 5 %):

  text    the corpus's emacs, tar, texinfo and bash tarballs decoded, one
          after the other (189 MB of mostly source text), one block, 8 MiB
          dictionary: the ~200 MB single-block source tarball
  mixed   the decoded emacs and valgrind tarballs (232 MB: text, then
          machine code), one block, 8 MiB dictionary
  emacs   the corpus's emacs-source.tar.xz itself (152 MB, 64 MiB
          dictionary)
  blocks  the text of `text` in five blocks whose first holds 35 % of the
          compressed bytes (the other four share the rest), sizes in the
          Block Headers: the most that block-parallel decoding can do is
          1 / 0.35 = 2.86x

Every command's output is first compared by SHA-256 with `taskset -c ONE
unpack`'s; a row that differs is marked DIFFERS. Then rounds run every
command of a file in turn, and the figures are medians over the rounds of
wall seconds, peak resident memory, and of each round's ratio of the serial
decode's wall time to the command's (speed-up) or the command's CPU time to
the serial decode's (the indexing pass).
"""
import argparse
import hashlib
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

TOP = Path(__file__).resolve().parents[1]
CORPUS = Path(os.environ.get("UNPACK_CORPUS", TOP.parent / "shared" / "corpus"))


def run(command, stdin=None, stdout=subprocess.DEVNULL):
    """Runs command under /usr/bin/time (whose own small process is the
    one whose peak memory a fork from this interpreter would inherit);
    (wall s, CPU s, peak RSS MiB, exit status)."""
    report = "/tmp/unpack-checkpoint-speed.time"
    with open(stdin, "rb") if stdin else open(os.devnull, "rb") as source:
        start = time.perf_counter()
        status = subprocess.call(["/usr/bin/time", "-f", "%U %S %M", "-o", report, *command], stdin=source,
                                 stdout=stdout, stderr=subprocess.DEVNULL)
        wall = time.perf_counter() - start
    user, system, peak = open(report).read().split()[-3:]
    os.unlink(report)
    return wall, float(user) + float(system), int(peak) / 1024, status


def digest(command, stdin=None):
    h = hashlib.sha256()
    with open(stdin, "rb") if stdin else open(os.devnull, "rb") as source:
        child = subprocess.Popen(command, stdin=source, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        for piece in iter(lambda: child.stdout.read(1 << 20), b""):
            h.update(piece)
        status = child.wait()
    return h.hexdigest(), status


def decoded(build, names, out):
    """The corpus tarballs `names` decoded, one after the other, into out."""
    if out.exists():
        return
    part = out.with_suffix(".part")
    with open(part, "wb") as f:
        for name in names:
            with open(CORPUS / name, "rb") as source:
                subprocess.check_call([str(build / "bin" / "unpack")], stdin=source, stdout=f)
    part.rename(out)


def written(build, source, out, args=()):
    if out.exists():
        return
    part = out.with_suffix(".part")
    with open(source, "rb") as f, open(part, "wb") as o:
        subprocess.check_call([str(build / "bin" / "make_stream"), *args], stdin=f, stdout=o)
    part.rename(out)


def blocks_of(build, path):
    """(compressed, uncompressed) sizes of the blocks of path."""
    import json
    listing = json.loads(subprocess.check_output([str(build / "bin" / "unpack-seek"), "--list", "--json",
                                                  "--no-checkpoint", str(path)]))
    return [(b["unpadded_size"], b["uncompressed_size"]) for stream in listing["files"][0]["streams"]
            for b in stream["blocks"]]


def make_files(build, work, files):
    work.mkdir(parents=True, exist_ok=True)
    made = {}
    if "text" in files or "blocks" in files:
        decoded(build, ["emacs-source.tar.xz", "tar-source.tar.xz", "texinfo-data.tar.xz", "bash-data.tar.xz"],
                work / "text.tar")
    if "text" in files:
        written(build, work / "text.tar", work / "text-1-block.xz")
        made["text"] = work / "text-1-block.xz"
    if "mixed" in files:
        decoded(build, ["emacs-source.tar.xz", "valgrind-data.tar.xz"], work / "mixed.tar")
        written(build, work / "mixed.tar", work / "mixed-1-block.xz")
        made["mixed"] = work / "mixed-1-block.xz"
    if "emacs" in files:
        emacs = work / "emacs-source.tar.xz"
        if not emacs.exists():
            emacs.write_bytes((CORPUS / "emacs-source.tar.xz").read_bytes())
        made["emacs"] = emacs
    if "blocks" in files:
        out = work / "text-5-blocks.xz"
        if not out.exists():
            # Decoded sizes for a first block of 35 % of the compressed
            # bytes: first as shares of the decoded bytes, then once more
            # from the compression each part showed.
            total = (work / "text.tar").stat().st_size
            first = int(total * 0.35)
            for _ in range(2):
                rest = (total - first) // 4
                sizes = ",".join(str(s) for s in [first, rest, rest, rest])
                out.unlink(missing_ok=True)
                written(build, work / "text.tar", out, ["--size-fields", "--block-sizes", sizes])
                b = blocks_of(build, out)
                compressed = sum(c for c, _ in b)
                share_first = b[0][0] / compressed
                per_byte_first = b[0][0] / b[0][1]
                per_byte_rest = (compressed - b[0][0]) / (total - b[0][1])
                # first * p1 = 0.35 * (first * p1 + (total - first) * p2)
                first = int(0.35 * total * per_byte_rest / (0.65 * per_byte_first + 0.35 * per_byte_rest))
            print(f"{out.name}: first block {share_first:.3f} of the compressed bytes", file=sys.stderr)
        made["blocks"] = out
    for path in made.values():
        if not Path(str(path) + ".ckpt").exists():
            subprocess.check_call([str(build / "bin" / "unpack-seek"), "--checkpoint", str(path)],
                                  stdout=subprocess.DEVNULL)
    return made


def tell_file(build, name, path):
    b = blocks_of(build, path)
    size = path.stat().st_size
    index = Path(str(path) + ".ckpt")
    import json
    listing = json.loads(subprocess.check_output([str(build / "bin" / "unpack-seek"), "--list", "--json",
                                                  str(path)]))
    points = (listing["files"][0].get("checkpoints") or {}).get("list", [])
    shares = " / ".join(f"{c / size * 100:.1f} %" for c, _ in b) if len(b) > 1 else "one block"
    print(f"\n{name}: {path.name}, {size:,} bytes, {sum(u for _, u in b):,} decoded; {shares}; "
          f"index {index.stat().st_size:,} bytes ({index.stat().st_size / size * 100:.2f} %), "
          f"{len(points)} checkpoints")


def paired(rows, rounds, baseline):
    """rows: [(label, command, stdin)]; every command once per round, in
    turn; medians of wall, CPU, RSS and of the per-round ratios to row
    `baseline`."""
    times = {label: [] for label, _, _ in rows}
    for _ in range(rounds + 1):  # the first round warms the page cache
        for label, command, stdin in rows:
            times[label].append(run(command, stdin))
    base = [t for t in times[baseline][1:]]
    table = []
    for label, _, _ in rows:
        t = times[label][1:]
        if any(x[3] != 0 for x in t):
            print(f"  {label}: exit status {t[0][3]}", file=sys.stderr)
        table.append((label, statistics.median(x[0] for x in t), statistics.median(x[1] for x in t),
                      statistics.median(x[2] for x in t),
                      statistics.median(b[0] / x[0] for b, x in zip(base, t)),
                      statistics.median(x[1] / b[1] for b, x in zip(base, t))))
    return table


def check_same(rows, reference):
    marks = {}
    for label, command, stdin in rows:
        h, status = digest(command, stdin)
        marks[label] = "" if (h, status) == reference else " DIFFERS"
    return marks


def bench_index(build, name, path, one, rounds, work):
    out = work / "bench.ckpt"
    rows = [("unpack (plain decode)", ["taskset", "-c", one, str(build / "bin" / "unpack")], path),
            ("unpack-seek --checkpoint", ["taskset", "-c", one, str(build / "bin" / "unpack-seek"), "--checkpoint",
                                          "--force", "--output", str(out), str(path)], None)]
    table = paired(rows, rounds, rows[0][0])
    out.unlink(missing_ok=True)
    print(f"\n| {name}: one CPU ({one}) | wall s | CPU s | CPU / plain decode | peak RSS MiB |")
    print("|---|---|---|---|---|")
    for label, wall, cpu, rss, _, cpu_ratio in table:
        print(f"| {label} | {wall:.3f} | {cpu:.3f} | {cpu_ratio:.3f} | {rss:.1f} |")


def bench_whole(build, name, path, cpus, one, rounds):
    bin_ = build / "bin"
    index = str(path) + ".ckpt"
    serial = ("unpack, one CPU", ["taskset", "-c", one, str(bin_ / "unpack")], path)
    rows = [serial,
            (f"unpack-seek FILE 0, CPUs {cpus}", ["taskset", "-c", cpus, str(bin_ / "unpack-seek"), str(path), "0"],
             None),
            (f"library, sequential 1 MiB reads, CPUs {cpus}",
             ["taskset", "-c", cpus, str(bin_ / "unpack_seek_bench"), "cat", str(path), "1048576", "0", index], None),
            (f"unpack-seek --no-checkpoint, CPUs {cpus}",
             ["taskset", "-c", cpus, str(bin_ / "unpack-seek"), "--no-checkpoint", str(path), "0"], None),
            (f"unpack, CPUs {cpus}", ["taskset", "-c", cpus, str(bin_ / "unpack")], path)]
    reference = digest(serial[1], serial[2])
    marks = check_same(rows[1:], reference)
    table = paired(rows, rounds, serial[0])
    print(f"\n| {name}: whole file | wall s | speed-up | CPU s | peak RSS MiB |")
    print("|---|---|---|---|---|")
    for label, wall, cpu, rss, speed, _ in table:
        print(f"| {label}{marks.get(label, '')} | {wall:.3f} | {speed:.2f} | {cpu:.3f} | {rss:.1f} |")


def bench_budget(build, name, path, cpus, one, rounds, budgets):
    bin_ = build / "bin"
    index = str(path) + ".ckpt"
    serial = ("unpack, one CPU", ["taskset", "-c", one, str(bin_ / "unpack")], path)
    rows = [serial] + [(f"library, budget {b >> 20} MiB, CPUs {cpus}",
                        ["taskset", "-c", cpus, str(bin_ / "unpack_seek_bench"), "cat", str(path), "1048576", "0",
                         index, str(b)], None) for b in budgets]
    marks = check_same(rows[1:], digest(serial[1], serial[2]))
    table = paired(rows, rounds, serial[0])
    print(f"\n| {name}: memory budget | wall s | speed-up | peak RSS MiB |")
    print("|---|---|---|---|")
    for label, wall, _, rss, speed, _ in table:
        print(f"| {label}{marks.get(label, '')} | {wall:.3f} | {speed:.2f} | {rss:.1f} |")


def bench_read(build, name, path, one, rounds):
    bin_ = build / "bin"
    size = sum(u for _, u in blocks_of(build, path))
    at = str(size * 8 // 10)
    serial = ("unpack, whole file", ["taskset", "-c", one, str(bin_ / "unpack")], path)
    rows = [serial,
            ("unpack-seek FILE 80% 1MiB", ["taskset", "-c", one, str(bin_ / "unpack-seek"), str(path), at, "1048576"],
             None),
            ("the same, --no-checkpoint", ["taskset", "-c", one, str(bin_ / "unpack-seek"), "--no-checkpoint",
                                           str(path), at, "1048576"], None)]
    table = paired(rows, rounds, serial[0])
    print(f"\n| {name}: 1 MiB at {at}, one CPU ({one}) | wall s | of a full decode | peak RSS MiB |")
    print("|---|---|---|---|")
    for label, wall, _, rss, speed, _ in table:
        print(f"| {label} | {wall:.3f} | {1 / speed:.3f} | {rss:.1f} |")


def bench_dask(build, name, path, cpus, workers_list, rounds):
    """read_text(path).count() on LocalClusters of worker processes of one
    thread each, run under taskset -c CPUS (the workers inherit it)."""
    code = f"""
import os, statistics, sys, time
import distributed, unpack, unpack.dask
path = {str(path)!r}
rows = []
for workers in {workers_list!r}:
    with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                  dashboard_address=":0") as cluster, distributed.Client(cluster) as client:
        client.wait_for_workers(workers)
        times = []
        for _ in range({rounds} + 1):
            while client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks)):
                time.sleep(0.05)
            bag = unpack.dask.read_text(path, encoding="latin-1")  # the tar holds binary members too
            start = time.perf_counter()
            count = bag.count().compute()
            times.append(time.perf_counter() - start)
        rows.append((workers, bag.npartitions, count, statistics.median(times[1:])))
info = unpack.info(path)
print(len(info.checkpoints or ()), rows)
"""
    env = dict(os.environ, PYTHONPATH=str(build / "python"))
    out = subprocess.check_output(["taskset", "-c", cpus, "/usr/bin/python3", "-c", code], env=env,
                                  stderr=subprocess.DEVNULL, text=True)
    checkpoints, rows = out.split(" ", 1)
    rows = eval(rows)  # our own output
    print(f"\n| {name}: Dask read_text(encoding='latin-1').count(), CPUs {cpus}, {checkpoints} checkpoints | partitions | lines "
          f"| time | speed-up over 1 worker |")
    print("|---|---|---|---|---|")
    for workers, partitions, count, seconds in rows:
        print(f"| {workers} workers | {partitions} | {count:,} | {seconds:.3f} s | {rows[0][3] / seconds:.2f} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--work", default="/tmp/unpack-checkpoint-speed")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--cpus", default="0-7")
    parser.add_argument("--one", default="0")
    parser.add_argument("--only", default="index,whole,read,budget,dask")
    parser.add_argument("--files", default="text,mixed,emacs,blocks")
    parser.add_argument("--workers", default="1,4")
    parser.add_argument("--budgets", default=str(128 << 20))
    args = parser.parse_args()
    build = Path(args.build).resolve()
    files = args.files.split(",")
    only = args.only.split(",")
    made = make_files(build, Path(args.work), files)
    for name in files:
        path = made[name]
        tell_file(build, name, path)
        if "index" in only:
            bench_index(build, name, path, args.one, args.rounds, Path(args.work))
        if "whole" in only:
            bench_whole(build, name, path, args.cpus, args.one, args.rounds)
        if "budget" in only and name == "text":
            bench_budget(build, name, path, args.cpus, args.one, args.rounds,
                         [int(b) for b in args.budgets.split(",")])
        if "read" in only and name != "blocks":
            bench_read(build, name, path, args.one, args.rounds)
        if "dask" in only and name == "text":
            bench_dask(build, name, path, args.cpus, [int(w) for w in args.workers.split(",")], args.rounds)


if __name__ == "__main__":
    main()
