"""Fixtures of the package's tests: .xz files made at test time by the
project's own writer (make_stream) from known contents, and the unpack
program as the reference streaming decoder.

Run from the top of the tree after a build:
    PYTHONPATH=build/python /usr/bin/python3 -m pytest python/tests
UNPACK_BUILD_DIR names another build folder (default: the one the imported
package lies in).
"""
import os
import random
import subprocess
import sys
import zlib
from pathlib import Path

import pytest

# Python's own module for this format is never used: any import of it in
# this process fails (the standard library's shutil only probes for it).
sys.modules["lzma"] = None
sys.modules["_lzma"] = None

import unpack  # noqa: E402

PACKAGE_PARENT = Path(unpack.__file__).resolve().parents[1]
BUILD = Path(os.environ.get("UNPACK_BUILD_DIR") or PACKAGE_PARENT.parent)
MAKE_STREAM = BUILD / "bin" / "make_stream"
UNPACK = BUILD / "bin" / "unpack"
DATA = Path(__file__).resolve().parents[2] / "tests" / "data"

# Worker processes (Dask) find the package the same way.
os.environ["PYTHONPATH"] = os.pathsep.join(
    [str(PACKAGE_PARENT)] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])

needs_seek = pytest.mark.skipif(not unpack._binding.HAVE_SEEK,
                                reason="the library has no random-access reader")


def make_xz(data, *options):
    """data as one .xz stream written by the project's writer."""
    if not MAKE_STREAM.exists():
        pytest.fail(f"{MAKE_STREAM} is missing: build the project first")
    return subprocess.run([str(MAKE_STREAM), *options], input=data, stdout=subprocess.PIPE,
                          check=True).stdout


def unpack_program(data):
    """(stdout, message) of the unpack program on data: the bytes it writes
    and its error message without the program name (None on success)."""
    run = subprocess.run([str(UNPACK)], input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    message = run.stderr.decode().split(": ", 1)[1].rstrip("\n") if run.returncode else None
    return run.stdout, message


def text(seed, size):
    """About size bytes of lines of words, of varied lengths (a few long)."""
    rng = random.Random(seed)
    words = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta", "iota",
             "kappa", "lambda", "mu", "nu", "xi", "omicron", "pi", "rho", "sigma", "tau", "ü€"]
    lines, total, number = [], 0, 0
    while total < size:
        count = rng.choice([0, 1, 3, 8, 15, 40]) if rng.random() > 0.01 else 2000
        line = f"{number} " + " ".join(rng.choice(words) for _ in range(count)) + "\n"
        lines.append(line)
        total += len(line.encode())
        number += 1
    return "".join(lines).encode()


def patch_block_header(stream, offset, value):
    """stream with the byte at offset inside its first Block Header set to
    value and the header's CRC32 made right again."""
    data = bytearray(stream)
    start = 12
    size = (data[start] + 1) * 4
    data[start + offset] = value
    data[start + size - 4:start + size] = zlib.crc32(data[start:start + size - 4]).to_bytes(4, "little")
    return bytes(data)


class Sample:
    def __init__(self, name, path, plain):
        self.name, self.path, self.plain = name, path, plain
        self.xz = path.read_bytes()

    def __repr__(self):
        return self.name


@pytest.fixture(scope="session")
def samples(tmp_path_factory):
    """Writer-made files by name; each has .path, .xz and .plain (the
    decoded contents of all its streams)."""
    folder = tmp_path_factory.mktemp("samples")
    lines = text(1, 600_000)
    parts = [text(2, 70_000), b"", text(3, 150_000)]
    files = {
        "one-block": (make_xz(lines), lines),
        "blocks": (make_xz(lines, "--block-size", "64K", "--size-fields"), lines),
        "blocks-no-sizes": (make_xz(lines, "--block-size", "64K", "--check", "crc32"), lines),
        "streams": (make_xz(parts[0], "--block-size", "16K", "--size-fields") + bytes(8)
                    + make_xz(parts[1], "--check", "none") + make_xz(parts[2], "--block-size", "50K",
                                                                    "--size-fields", "--check", "crc32")
                    + bytes(4), b"".join(parts)),
        "x86": (make_xz(lines[:100_000], "--filter", "x86", "--block-size", "40K", "--size-fields"),
                lines[:100_000]),
        "empty": (make_xz(b""), b""),
    }
    result = {}
    for name, (xz, plain) in files.items():
        path = folder / f"{name}.xz"
        path.write_bytes(xz)
        result[name] = Sample(name, path, plain)
    return result


@pytest.fixture(scope="session")
def tar_sample(tmp_path_factory):
    """A tar of several members of varied sizes, as a 14-block .xz file; the
    last member lies in the last block."""
    import io
    import tarfile
    folder = tmp_path_factory.mktemp("tar")
    rng = random.Random(7)
    members = {}
    archive = io.BytesIO()
    with tarfile.open(fileobj=archive, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for i in range(30):
            body = text(100 + i, rng.choice([300, 5_000, 40_000])) if i != 29 else b"the last member\n" * 50
            info = tarfile.TarInfo(f"dir/member-{i:02}.txt")
            info.size = len(body)
            tar.addfile(info, io.BytesIO(body))
            members[info.name] = body
    plain = archive.getvalue()
    block = -(-len(plain) // 14)
    path = folder / "members.tar.xz"
    path.write_bytes(make_xz(plain, "--block-size", str(block), "--size-fields"))
    return path, plain, members


def _multibyte(value):
    out = bytearray()
    while value >= 0x80:
        out.append(value & 0x7F | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def _read_multibyte(data, position):
    value = shift = 0
    while True:
        byte = data[position]
        value |= (byte & 0x7F) << shift
        position += 1
        shift += 7
        if byte < 0x80:
            return value, position


def rewrite_index(stream, edit):
    """A one-stream file with its Index records rewritten: edit gets the
    list of [unpadded size, uncompressed size] records and changes it in
    place; the Index's padding and CRC32 and the footer's Backward Size and
    CRC32 are made right again, so only the records lie."""
    backward = int.from_bytes(stream[-8:-4], "little")
    start = len(stream) - 12 - (backward + 1) * 4
    count, position = _read_multibyte(stream, start + 1)
    records = []
    for _ in range(count):
        unpadded, position = _read_multibyte(stream, position)
        uncompressed, position = _read_multibyte(stream, position)
        records.append([unpadded, uncompressed])
    edit(records)
    index = bytearray(b"\0" + _multibyte(len(records)))
    for unpadded, uncompressed in records:
        index += _multibyte(unpadded) + _multibyte(uncompressed)
    index += bytes(-len(index) % 4)
    index += zlib.crc32(index).to_bytes(4, "little")
    footer_fields = (len(index) // 4 - 1).to_bytes(4, "little") + stream[-4:-2]
    footer = zlib.crc32(footer_fields).to_bytes(4, "little") + footer_fields + b"YZ"
    return bytes(stream[:start]) + bytes(index) + footer
