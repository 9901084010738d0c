"""decompress(), Decompressor and open() on sources that cannot seek: the
streaming side of the package, against the writer's known contents and the
unpack program."""
import gc
import io
import os
import random
import threading

import pytest

import unpack
from conftest import make_xz, patch_block_header, text, unpack_program

ALL = ["one-block", "blocks", "blocks-no-sizes", "streams", "x86", "empty"]


class Pipe(io.RawIOBase):
    """A source that cannot seek, handing out bytes in pieces of odd sizes."""

    def __init__(self, data, seed=0):
        self._data, self._pos, self._rng = data, 0, random.Random(seed)

    def readable(self):
        return True

    def readinto(self, buffer):
        n = min(len(buffer), self._rng.randint(1, 70_000), len(self._data) - self._pos)
        buffer[:n] = self._data[self._pos:self._pos + n]
        self._pos += n
        return n


@pytest.mark.parametrize("name", ALL)
@pytest.mark.parametrize("threads", [None, 1])
def test_decompress_and_stream_read_give_the_contents(samples, name, threads):
    s = samples[name]
    assert unpack.decompress(s.xz, threads=threads) == s.plain
    assert unpack.decompress(bytearray(s.xz), threads=threads) == s.plain
    with unpack.open(Pipe(s.xz), threads=threads) as f:
        assert not f.seekable()
        assert f.read() == s.plain
        assert f.read() == b"" and f.tell() == len(s.plain)


@pytest.mark.parametrize("seed", range(4))
def test_stream_read_readline_and_forward_seek(samples, seed):
    s = samples["streams"]
    rng = random.Random(seed)
    with unpack.open(Pipe(s.xz, seed)) as f:
        position = 0
        while position < len(s.plain):
            action = rng.choice(["read", "read1", "readline", "readinto", "seek", "seek-cur"])
            if action == "read":
                n = rng.choice([0, 1, 100, 5000, 200_000])
                assert f.read(n) == s.plain[position:position + n]
            elif action == "read1":
                piece = f.read1(rng.choice([1, 7000, 3_000_000]))
                assert piece and piece == s.plain[position:position + len(piece)]
            elif action == "readline":
                end = s.plain.find(b"\n", position)
                end = len(s.plain) if end < 0 else end + 1
                assert f.readline() == s.plain[position:end]
            elif action == "readinto":
                buffer = bytearray(rng.choice([1, 10_000]))
                n = f.readinto(buffer)
                assert buffer[:n] == s.plain[position:position + n]
            elif action == "seek":
                assert f.seek(position + rng.choice([0, 1, 90_000])) == f.tell()
            else:
                f.seek(rng.choice([0, 3, 50_000]), io.SEEK_CUR)
            position = f.tell()
            assert position <= len(s.plain)
        if position:
            with pytest.raises(io.UnsupportedOperation):
                f.seek(position - 1)
        with pytest.raises(io.UnsupportedOperation):
            f.seek(0, io.SEEK_END)


def test_iteration_and_text_mode(samples):
    s = samples["blocks"]
    with unpack.open(Pipe(s.xz)) as f:
        assert list(f) == s.plain.splitlines(keepends=True)
    with unpack.open(Pipe(s.xz), "rt", encoding="utf-8") as f:
        assert f.read() == s.plain.decode()
    crlf = s.plain.replace(b"\n", b"\r\n")
    with unpack.open(Pipe(make_xz(crlf, "--block-size", "30K", "--size-fields")), "rt",
                     encoding="utf-8") as f:
        assert list(f) == s.plain.decode().splitlines(keepends=True)


@pytest.mark.parametrize("seed", range(6))
def test_decompressor_in_random_pieces(samples, seed):
    rng = random.Random(seed)
    s = samples[["one-block", "blocks", "blocks-no-sizes", "x86"][seed % 4]]
    data = s.xz + b"after the stream"
    d = unpack.Decompressor(threads=rng.choice([None, 1, 3]))
    out, position = [], 0
    while not d.eof:
        if d.needs_input:
            n = rng.choice([0, 1, 2, 13, 4096, 70_000])
            piece, position = data[position:position + n], position + n
        else:
            piece = b""
        limit = rng.choice([-1, -1, 0, 1, 1000, 100_000])
        got = d.decompress(piece, limit)
        assert limit < 0 or len(got) <= limit
        out.append(got)
        assert position <= len(data) + 70_000, "the decoder never reached the end"
    assert b"".join(out) == s.plain
    assert d.unused_data + data[position:] == b"after the stream"
    with pytest.raises(EOFError):
        d.decompress(b"more")


def test_padding_and_what_follows_a_stream(samples):
    one = samples["one-block"]
    assert unpack.decompress(one.xz + bytes(4) + one.xz + bytes(12)) == one.plain * 2
    cases = [
        (one.xz + bytes(3), unpack.CorruptDataError),             # padding not a multiple of 4
        (one.xz + bytes(5) + one.xz, unpack.CorruptDataError),
        (one.xz + b"plain text after it", unpack.NotXzFileError),  # not another stream
        (one.xz + one.xz[:100], unpack.CorruptDataError),         # a second stream cut short
    ]
    for data, error in cases:
        with pytest.raises(error):
            unpack.decompress(data)
        with unpack.open(Pipe(data)) as f:
            with pytest.raises(error):
                f.read()


def damaged_inputs(samples):
    """(name, input, exception class) of damaged single-stream files. Input
    that ends inside the stream is a TruncatedError ("Unexpected end of
    input"), and input shorter than a Stream Header that is not its start
    is not a .xz file; unpack reports both as a corrupt file."""
    s = samples["blocks"]
    middle = bytearray(s.xz)
    middle[len(middle) // 2] ^= 0x55
    check = bytearray(s.xz)
    check[-80] ^= 1  # in the last block's check or the index
    small = make_xz(b"hello\n" * 1000)
    return [
        ("empty input", b"", unpack.TruncatedError),
        ("ten bytes", b"not an xz!", unpack.NotXzFileError),
        ("not xz", b"plain text, long enough to be looked at", unpack.NotXzFileError),
        ("cut short", s.xz[:len(s.xz) * 2 // 3], unpack.TruncatedError),
        ("damaged block", bytes(middle), unpack.CorruptDataError),
        ("damaged end", bytes(check), unpack.CorruptDataError),
        ("dictionary of 1.5 GiB", patch_block_header(small, 4, 31), unpack.MemoryLimitError),
        ("dictionary property 41", patch_block_header(small, 4, 41), unpack.UnsupportedOptionsError),
        ("reserved block flag", patch_block_header(small, 1, 0x10), unpack.UnsupportedOptionsError),
    ]


def test_damaged_files_give_their_bytes_then_the_exception(samples):
    """What comes out before the failure and the message are the unpack
    program's, through every interface that reads in pieces."""
    for name, data, error in damaged_inputs(samples):
        expected, message = unpack_program(data)
        assert message is not None, name
        if error is unpack.TruncatedError:
            message = "Unexpected end of input"
        elif name == "ten bytes":
            message = "Not a .xz file"
        with pytest.raises(error) as raised:
            unpack.decompress(data)
        assert raised.value.strerror == message, name

        # read() in pieces: every byte before the damage, then the exception.
        with unpack.open(Pipe(data)) as f:
            got = bytearray()
            with pytest.raises(error) as raised:
                while True:
                    got += f.read(1000)
            assert raised.value.strerror == message and isinstance(raised.value, unpack.UnpackError)
            assert bytes(got) == expected, name
            with pytest.raises(error):
                f.read(1)  # and it stays failed
        # read() of everything fails as a whole.
        with unpack.open(Pipe(data)) as f:
            with pytest.raises(error):
                f.read()
        # Lines: every line before the damage, then the exception.
        with unpack.open(Pipe(data)) as f:
            lines = []
            with pytest.raises(error):
                for line in f:
                    lines.append(line)
            assert b"".join(lines) == expected, name
        # A Decompressor given everything: the bytes, then the exception;
        # input that merely ends early leaves it waiting for more, as the
        # standard library's decompressors do.
        d = unpack.Decompressor()
        if name in ("empty input", "ten bytes", "cut short"):
            assert d.decompress(data) == expected and d.needs_input and not d.eof
            continue
        if expected:
            assert d.decompress(data) == expected, name
            assert not d.needs_input and not d.eof
            data = b""
        with pytest.raises(error):
            d.decompress(data)


# Whole reads of a file by every way in.
WHOLE_READS = {
    "decompress": lambda path: unpack.decompress(path.read_bytes()),
    "stream": lambda path: unpack.open(Pipe(path.read_bytes())).read(),
    "index": lambda path: unpack.open(path).read(),
    "index, one thread": lambda path: unpack.open(path, threads=1).read(),
    "index, file object": lambda path: unpack.open(io.BytesIO(path.read_bytes())).read(),
}


def test_unsupported_check_warns_and_decodes(tmp_path):
    path = tmp_path / "check-2.xz"
    path.write_bytes(make_xz(b"unverified\n" * 100, "--check", "2"))
    for name, read in WHOLE_READS.items():
        with pytest.warns(unpack.UnsupportedCheckWarning, match="Unsupported check; not verifying"):
            assert read(path) == b"unverified\n" * 100, name


def test_sha256_is_verified_on_every_path(tmp_path):
    """SHA-256 checks are verified as CRC32 and CRC64 are, with no warning:
    decoding as a stream, and read through the index, where a read of a
    few bytes of a block proves the whole block first."""
    import warnings
    plain = b"checked by SHA-256\n" * 500
    good = tmp_path / "good.xz"
    good.write_bytes(make_xz(plain, "--check", "sha256", "--block-size", "4000", "--size-fields"))
    last = unpack.info(good).blocks[-1]
    bad = tmp_path / "bad.xz"
    data = bytearray(good.read_bytes())
    data[last.compressed_offset + last.unpadded_size - 1] ^= 1  # in its 32-byte check field
    bad.write_bytes(data)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for name, read in WHOLE_READS.items():
            assert read(good) == plain, name
            with pytest.raises(unpack.CorruptDataError):
                read(bad)
        with unpack.open(bad) as f:
            f.seek(last.uncompressed_offset + 1)
            with pytest.raises(unpack.CorruptDataError) as raised:
                f.read(5)
            assert raised.value.block == last.number
            f.seek(0)
            assert f.read(last.uncompressed_offset) == plain[:last.uncompressed_offset]


def test_threads_decode_side_by_side(samples):
    s = samples["blocks"]
    results = [None] * 6

    def work(i):
        with unpack.open(Pipe(s.xz, i), threads=2) as f:
            results[i] = f.read() == s.plain and unpack.decompress(s.xz, threads=2) == s.plain

    threads = [threading.Thread(target=work, args=(i,)) for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [True] * 6


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def test_lifetime(samples, tmp_path):
    s = samples["blocks"]
    before = open_descriptors()
    with unpack.open(s.path) as f:
        f.read(10)
    assert f.closed and open_descriptors() == before
    f.close()  # again: nothing happens
    for call in (f.read, f.readline, f.tell, lambda: f.seek(0), lambda: f.read(5)):
        with pytest.raises(ValueError):
            call()
    source = Pipe(s.xz)
    with unpack.open(source) as f:
        f.read(1)
    assert not source.closed  # a caller's file object stays the caller's
    for _ in range(3):  # dropped without close: the decoders go with them
        unpack.open(Pipe(s.xz)).read(100)
        unpack.Decompressor().decompress(s.xz[:5000])
    gc.collect()
    assert open_descriptors() == before


@pytest.mark.parametrize("call, error", [
    (lambda p: unpack.open(p, "wb"), ValueError),
    (lambda p: unpack.open(p, "r+b"), ValueError),
    (lambda p: unpack.open(p, "rb", encoding="utf-8"), ValueError),
    (lambda p: unpack.open(p, threads=0), ValueError),
    (lambda p: unpack.open(p, memory_budget=-1), ValueError),
    (lambda p: unpack.open(12.5), TypeError),
    (lambda p: unpack.open(io.StringIO("text")), TypeError),
    (lambda p: unpack.decompress(b"", threads=True), ValueError),
    (lambda p: unpack.open(str(p) + ".missing"), FileNotFoundError),
])
def test_arguments_are_checked(samples, call, error):
    with pytest.raises(error):
        call(samples["one-block"].path)
