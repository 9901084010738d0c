#!/usr/bin/python3
"""Benchmarks of the Python package unpack (not tests: it prints figures).

    /usr/bin/python3 bench/python_bench.py [BUILD] [--cpus 0-7] [--rounds 7]
                                           [--workers 1,2,4,8] [--only read,member,dask]
                                           [--text-block 24M] [--quick]

Run it with Debian's interpreter (the one with Dask and distributed), from
the top of the tree, after a build (BUILD defaults to build). It makes its
files once with the project's writer (make_stream) into BUILD/bench-python/
and then measures, rounds interleaved, medians quoted:

1. read(): `unpack.open(p).read()` in a whole Python process against the
   unpack program (`unpack < p > /dev/null`) on the same 14-block file, on
   the same CPUs (taskset), both with one thread per CPU; and on one CPU.
   Also the read alone, timed inside the process (no interpreter start).
2. Seeking: the last member of a 14-block tar read by seeking to it (as an
   index of the tar gives its offset) against a read of the whole file,
   threads=1, a new open() each time.
3. Listing the tar by seeking (tarfile mode "r:", getmembers()) against a
   whole read, default threads.
4. The cost of a Decompressor.decompress call with a byte of input against
   bz2's.
5. Ctrl-C: how long after SIGINT a whole read() stops.
6. HTTP: the bytes a Dask read_text of the text file fetches from a
   Range-serving server on 127.0.0.1 (needs aiohttp), against the file.
7. Dask: unpack.dask.read_text(...).count() of a text file of 14 blocks of
   24 MiB (--text-block) on a LocalCluster of 1, 2, 4 and 8 worker
   processes of one thread each (time of the computation, the cluster
   started beforehand).

--cpus limits everything to those CPUs (the workers inherit the mask). The
tar is the corpus's valgrind-data.tar.xz decoded, when the corpus is there
(../shared/corpus beside the tree, or UNPACK_CORPUS), else a made-up tar of
the same size. --quick: small files, one round, 1 and 2 workers (a check
that the script runs, not a measurement).
"""
import argparse
import io
import os
import random
import signal
import statistics
import subprocess
import sys
import tarfile
import time
from pathlib import Path

TOP = Path(__file__).resolve().parents[1]


def parse_cpus(text):
    cpus = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return sorted(cpus)


def words_text(seed, size):
    """size bytes of log-like lines."""
    rng = random.Random(seed)
    levels = ["INFO", "INFO", "INFO", "DEBUG", "WARN", "ERROR"]
    words = ("request served cache miss hit user session opened closed token expired retry "
             "upstream timeout connection reset payload bytes queue depth worker").split()
    lines, total, n = [], 0, 0
    while total < size:
        line = (f"2024-05-{1 + n % 28:02} 12:{n % 60:02}:{(7 * n) % 60:02}.{n % 1000:03} "
                f"{rng.choice(levels)} [{rng.randrange(64)}] "
                + " ".join(rng.choice(words) for _ in range(rng.randrange(3, 14)))
                + f" id={rng.getrandbits(32):08x}\n")
        lines.append(line)
        total += len(line)
        n += 1
    return "".join(lines).encode()[:size]


def made_up_tar(size):
    archive = io.BytesIO()
    rng = random.Random(3)
    with tarfile.open(fileobj=archive, mode="w", format=tarfile.GNU_FORMAT) as tar:
        n = 0
        while archive.tell() < size:
            body = words_text(n, rng.choice([2_000, 50_000, 700_000]))
            info = tarfile.TarInfo(f"usr/share/doc/file-{n:05}.txt")
            info.size = len(body)
            tar.addfile(info, io.BytesIO(body))
            n += 1
    return archive.getvalue()


def make_files(build, work, quick, text_block):
    """(tar.xz path, plain tar, text.xz path, text size): made once."""
    work.mkdir(parents=True, exist_ok=True)
    suffix = "-quick" if quick else ""
    text_block = 128 << 10 if quick else text_block
    tar_xz = work / f"tar-14-blocks{suffix}.xz"
    text_xz = work / f"text-14-blocks-of-{text_block}{suffix}.xz"
    plain_tar = work / f"tar{suffix}.tar"
    make_stream = build / "bin" / "make_stream"
    if not plain_tar.exists():
        corpus = Path(os.environ.get("UNPACK_CORPUS", TOP.parent / "shared" / "corpus"))
        source = corpus / "valgrind-data.tar.xz"
        if source.exists() and not quick:
            with open(source, "rb") as f:
                data = subprocess.run([str(build / "bin" / "unpack")], stdin=f, stdout=subprocess.PIPE,
                                      check=True).stdout
        else:
            data = made_up_tar(2_000_000 if quick else 80_000_000)
        plain_tar.write_bytes(data)
    tar = plain_tar.read_bytes()
    if not tar_xz.exists():
        print(f"writing {tar_xz} ...", file=sys.stderr)
        block = -(-len(tar) // 14)
        tar_xz.write_bytes(subprocess.run([str(make_stream), "--block-size", str(block), "--size-fields"],
                                          input=tar, stdout=subprocess.PIPE, check=True).stdout)
    text_size = 14 * text_block
    if not text_xz.exists():
        print(f"writing {text_xz} ...", file=sys.stderr)
        text = words_text(1, text_size)
        text_xz.write_bytes(subprocess.run([str(make_stream), "--block-size", str(text_size // 14),
                                            "--size-fields"],
                                           input=text, stdout=subprocess.PIPE, check=True).stdout)
    return tar_xz, tar, text_xz, text_size


def timed(command, **kwargs):
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, **kwargs)
    return time.perf_counter() - start


def median_ratio(a, b):
    return statistics.median(x / y for x, y in zip(a, b))


def bench_read(build, path, cpus, rounds):
    import unpack
    rows = []
    for cpu_set in ([cpus[0]], cpus) if len(cpus) > 1 else ([cpus[0]],):
        mask = ",".join(map(str, cpu_set))
        program, python = [], []
        python_code = "import sys, unpack; unpack.open(sys.argv[1]).read()"
        env = dict(os.environ, PYTHONPATH=str(build / "python"))
        for _ in range(rounds + 1):  # the first round warms the page cache
            with open(path, "rb") as f:
                program.append(timed(["taskset", "-c", mask, str(build / "bin" / "unpack")], stdin=f))
            python.append(timed(["taskset", "-c", mask, sys.executable, "-c", python_code, str(path)],
                                env=env))
        program, python = program[1:], python[1:]
        os.sched_setaffinity(0, cpu_set)
        inside = []
        for _ in range(rounds):
            start = time.perf_counter()
            with unpack.open(path) as f:
                f.read()
            inside.append(time.perf_counter() - start)
        rows.append((len(cpu_set), statistics.median(program), statistics.median(python),
                     median_ratio(python, program), statistics.median(inside)))
    os.sched_setaffinity(0, cpus)
    print("\n### read() of a whole 14-block file against the unpack program\n")
    print(f"{path.name}: {path.stat().st_size:,} bytes, {len(unpack.info(path).blocks)} blocks, "
          f"{unpack.info(path).uncompressed_size:,} bytes decoded; whole processes, median of "
          f"{rounds} interleaved rounds\n")
    print("| CPUs (= threads) | unpack < file > /dev/null | python3: unpack.open(p).read() | ratio "
          "(median of pairs) | read() alone, in the process |")
    print("|---|---|---|---|---|")
    for n, program, python, ratio, inside in rows:
        print(f"| {n} | {program:.3f} s | {python:.3f} s | {ratio:.2f} | {inside:.3f} s |")


def bench_member(path, tar, rounds):
    import unpack
    with tarfile.open(fileobj=io.BytesIO(tar), mode="r:") as archive:
        last = [m for m in archive.getmembers() if m.isfile()][-1]
    expected = tar[last.offset_data:last.offset_data + last.size]
    member, whole = [], []
    for _ in range(rounds):
        start = time.perf_counter()
        with unpack.open(path, threads=1) as f:
            f.seek(last.offset_data)
            assert f.read(last.size) == expected
        member.append(time.perf_counter() - start)
        start = time.perf_counter()
        with unpack.open(path, threads=1) as f:
            f.read()
        whole.append(time.perf_counter() - start)
    layout = unpack.info(path)
    block = next(b.number for b in layout.blocks
                 if b.uncompressed_offset <= last.offset_data < b.uncompressed_offset + b.uncompressed_size)
    print("\n### The last member of a 14-block tar, by seeking, against a whole read (threads=1)\n")
    print(f"member {last.name}: {last.size:,} bytes at offset {last.offset_data:,}, in block "
          f"{block} of {len(layout.blocks)}; median of {rounds} interleaved rounds, in the process\n")
    print("| seek + read(member) | read() of the whole file | ratio (median of pairs) |")
    print("|---|---|---|")
    print(f"| {statistics.median(member):.3f} s | {statistics.median(whole):.3f} s | "
          f"{median_ratio(member, whole):.3f} |")


def bench_listing(path, rounds):
    """tarfile's listing by seeking over the members against a whole read,
    with the default threads and budget."""
    import unpack
    listing, whole = [], []
    for _ in range(rounds):
        start = time.perf_counter()
        with unpack.open(path) as f, tarfile.open(fileobj=f, mode="r:") as tar:
            members = len(tar.getmembers())
        listing.append(time.perf_counter() - start)
        start = time.perf_counter()
        with unpack.open(path) as f:
            f.read()
        whole.append(time.perf_counter() - start)
    print("\n### A tar listing by seeking against a whole read (default threads and budget)\n")
    print(f"{path.name}: {members:,} members; the tar listing (tarfile mode \"r:\") over unpack.open(p)"
          f".getmembers() against unpack.open(p).read(), median of {rounds} interleaved rounds\n")
    print("| listing | whole read | ratio (median of pairs) |")
    print("|---|---|---|")
    print(f"| {statistics.median(listing):.3f} s | {statistics.median(whole):.3f} s | "
          f"{median_ratio(listing, whole):.2f} |")


def bench_calls(build, rounds):
    """The cost of a Decompressor.decompress call with one byte of input,
    against bz2's, on an incompressible stream (decoding costs next to
    nothing per byte there)."""
    import bz2
    import unpack
    rng = random.Random(1)
    plain = bytes(rng.getrandbits(8) for _ in range(400_000))
    xz = subprocess.run([str(build / "bin" / "make_stream")], input=plain, stdout=subprocess.PIPE,
                        check=True).stdout
    bz = bz2.compress(plain)
    calls = 100_000

    def per_call(make, data):
        d = make()
        pieces = [data[i:i + 1] for i in range(calls)]
        start = time.perf_counter()
        for piece in pieces:
            d.decompress(piece)
        return (time.perf_counter() - start) / calls * 1e6

    rows = {"unpack.Decompressor()": [], "unpack.Decompressor(threads=1)": [], "bz2.BZ2Decompressor()": []}
    for _ in range(rounds):
        rows["unpack.Decompressor()"].append(per_call(unpack.Decompressor, xz))
        rows["unpack.Decompressor(threads=1)"].append(per_call(lambda: unpack.Decompressor(threads=1), xz))
        rows["bz2.BZ2Decompressor()"].append(per_call(bz2.BZ2Decompressor, bz))
    print("\n### The cost of a decompress() call with one byte of input\n")
    print(f"{calls:,} calls, median of {rounds} rounds\n")
    print("| decoder | per call | against bz2's |")
    print("|---|---|---|")
    for name, times in rows.items():
        print(f"| {name} | {statistics.median(times):.2f} us | "
              f"{median_ratio(times, rows['bz2.BZ2Decompressor()']):.2f} |")


def bench_interrupt(build, path, rounds):
    """How long after SIGINT a whole read() in a Python process stops."""
    code = ("import sys, time, unpack\n"
            "f = unpack.open(sys.argv[1], threads=int(sys.argv[2]))\n"
            "print('reading', flush=True)\n"
            "try:\n    f.read()\n    print('done')\nexcept KeyboardInterrupt:\n    print('interrupted')\n")
    env = dict(os.environ, PYTHONPATH=str(build / "python"))
    rows = []
    for threads in (1, 0):
        delays, outcomes = [], set()
        for _ in range(rounds):
            child = subprocess.Popen([sys.executable, "-c", code, str(path), str(threads or "")
                                      or "0"], stdout=subprocess.PIPE, text=True, env=env) \
                if threads else subprocess.Popen(
                    [sys.executable, "-c", code.replace("threads=int(sys.argv[2])", "threads=None"),
                     str(path), "0"], stdout=subprocess.PIPE, text=True, env=env)
            child.stdout.readline()
            time.sleep(0.2)
            start = time.perf_counter()
            child.send_signal(signal.SIGINT)
            outcomes.add(child.stdout.read().strip())
            child.wait()
            delays.append(time.perf_counter() - start)
        rows.append(("1" if threads else "one per CPU", statistics.median(delays), max(delays),
                     "/".join(sorted(outcomes))))
    print("\n### Ctrl-C during a whole read()\n")
    print(f"{path.name}: SIGINT 0.2 s into unpack.open(p).read(), time until the process ended, "
          f"{rounds} rounds\n")
    print("| threads | median | slowest | outcome |")
    print("|---|---|---|---|")
    for threads, median, slowest, outcome in rows:
        print(f"| {threads} | {median:.3f} s | {slowest:.3f} s | {outcome} |")


def bench_http(path):
    """A Dask read_text over HTTP from a server on this machine that serves
    Range requests and counts the bytes it sends."""
    try:
        import aiohttp  # noqa: F401 - fsspec's HTTP files need it
    except ImportError:
        print("\n(HTTP: skipped, aiohttp is not installed)")
        return
    import http.server
    import threading
    import unpack
    import unpack.dask
    data = path.read_bytes()
    sent = [0]

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_HEAD(self):
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Accept-Ranges", "bytes")
            self.end_headers()

        def do_GET(self):
            ranges = self.headers.get("Range")
            start, end = 0, len(data)
            if ranges:
                first, _, last = ranges.split("=")[1].partition("-")
                start, end = int(first), min(len(data), int(last) + 1 if last else len(data))
                self.send_response(206)
                self.send_header("Content-Range", f"bytes {start}-{end - 1}/{len(data)}")
            else:
                self.send_response(200)
            self.send_header("Content-Length", str(end - start))
            self.send_header("Accept-Ranges", "bytes")
            self.end_headers()
            self.wfile.write(data[start:end])
            sent[0] += end - start

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        url = f"http://127.0.0.1:{server.server_address[1]}/{path.name}"
        bag = unpack.dask.read_text(url)
        planned = sent[0]
        count = bag.count().compute(scheduler="threads")
        tasks = bag.npartitions
    finally:
        server.shutdown()
    print("\n### Bytes fetched over HTTP by a Dask read_text\n")
    print(f"{path.name}: {len(data):,} bytes, {tasks} partitions, {count:,} lines; a Range-serving "
          f"server on 127.0.0.1\n")
    print("| planning | whole read | ratio to the file | beyond the file, per task |")
    print("|---|---|---|---|")
    print(f"| {planned:,} B | {sent[0]:,} B | {sent[0] / len(data):.3f} | "
          f"{(sent[0] - len(data)) / tasks / 1024:.1f} KiB |")


def bench_dask(path, size, workers_list, rounds):
    import distributed
    import unpack
    import unpack.dask
    lines = None
    rows = []
    for workers in workers_list:
        with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                      dashboard_address=":0") as cluster, \
                distributed.Client(cluster) as client:
            client.wait_for_workers(workers)
            times = []
            for _ in range(rounds + 1):  # the first one also imports on the workers
                # The tasks' names are the same each round: wait until the
                # cluster holds none of the last round's results.
                while client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks)):
                    time.sleep(0.05)
                start = time.perf_counter()
                count = unpack.dask.read_text(str(path)).count().compute()
                times.append(time.perf_counter() - start)
            assert lines in (None, count)
            lines = count
            rows.append((workers, statistics.median(times[1:])))
    print("\n### Dask: read_text(...).count() of a 14-block text file\n")
    print(f"{path.name}: {size:,} bytes of text in {len(unpack.info(path).blocks)} blocks, {lines:,} lines; "
          f"LocalCluster of worker processes of one thread, median of {rounds} rounds\n")
    print("| workers | time | speed-up over 1 worker | decoded MB/s |")
    print("|---|---|---|---|")
    for workers, seconds in rows:
        print(f"| {workers} | {seconds:.3f} s | {rows[0][1] / seconds:.2f} | {size / seconds / 1e6:.0f} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--cpus", help="CPU list, e.g. 0-3 (default: the affinity mask)")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--workers", default="1,2,4,8")
    parser.add_argument("--text-block", default="24M",
                        help="block size of the Dask text file (default 24M, as multi-threaded "
                             "encoders cut at their default level)")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--only", default="read,member,listing,calls,interrupt,http,dask",
                        help="which of read, member, listing, calls, interrupt, http, dask to run "
                             "(default: all)")
    args = parser.parse_args()
    build = Path(args.build).resolve()
    sys.path.insert(0, str(build / "python"))
    cpus = parse_cpus(args.cpus) if args.cpus else sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, cpus)
    rounds = 1 if args.quick else args.rounds
    workers = [1, 2] if args.quick else [int(w) for w in args.workers.split(",")]
    text_block = int(args.text_block.rstrip("MK")) << {"M": 20, "K": 10}.get(args.text_block[-1], 0)
    tar_xz, tar, text_xz, text_size = make_files(build, build / "bench-python", args.quick, text_block)
    print(f"CPUs {','.join(map(str, cpus))} of {os.cpu_count()}; Python {sys.version.split()[0]}")
    only = args.only.split(",")
    if "read" in only:
        bench_read(build, tar_xz, cpus, rounds)
    if "member" in only:
        bench_member(tar_xz, tar, rounds)
    if "listing" in only:
        bench_listing(tar_xz, rounds)
    if "calls" in only:
        bench_calls(build, rounds)
    if "interrupt" in only:
        bench_interrupt(build, tar_xz, rounds)
    if "http" in only:
        bench_http(text_xz)
    if "dask" in only:
        bench_dask(text_xz, text_size, workers, rounds)


if __name__ == "__main__":
    main()
