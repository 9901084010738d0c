"""The process around a read: a child after fork() reads on, Ctrl-C lands
between the library's calls of a long read, and seek positions are checked."""
import io
import os
import signal

import pytest

import unpack
from unpack import _seekable, _stream
from conftest import make_xz, needs_seek, text

pytestmark = needs_seek


@pytest.fixture(scope="module")
def big(tmp_path_factory):
    """A file of 24 blocks with their sizes, as multi-threaded encoders
    write them, and its contents."""
    plain = text(21, 3_000_000)
    path = tmp_path_factory.mktemp("process") / "big.xz"
    path.write_bytes(make_xz(plain, "--block-size", "128K", "--size-fields"))
    return path, plain


def in_child(work):
    """Runs work() in a forked child; its result, or the exception it raised,
    as text (the child cannot share objects)."""
    reader, writer = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            signal.alarm(60)  # a hang fails the test instead of holding it up
            os.close(reader)
            try:
                result = repr(work())
            except BaseException as failure:  # noqa: B902 - reported to the parent
                result = f"raised {failure!r}"
            os.write(writer, result.encode())
        finally:
            os._exit(0)
    os.close(writer)
    with os.fdopen(reader, "rb") as pipe:
        result = pipe.read().decode()
    os.waitpid(pid, 0)
    return result


def test_a_child_after_fork_reads_on(big):
    """Opened and read in the parent, with workers decoding ahead: the
    child reads the same bytes on, and so does the parent after it."""
    path, plain = big
    f = unpack.open(path, threads=4)
    g = unpack.open(io.BytesIO(path.read_bytes()), threads=4)  # through a Python callback
    xz = path.read_bytes()
    d = unpack.Decompressor(threads=4)
    head = f.read(500_000) + g.read(1) + d.decompress(xz[:len(xz) // 2])
    assert head

    def child():
        g.seek(1_000_000)
        rest = d.decompress(xz[len(xz) // 2:])
        return (f.read() == plain[500_000:], g.read(2000) == plain[1_000_000:1_002_000],
                d.eof and plain.endswith(rest), unpack.decompress(xz, threads=4) == plain)

    assert in_child(child) == "(True, True, True, True)"
    assert f.read() == plain[500_000:]
    f.close()
    g.close()


def test_a_long_read_is_many_short_calls(big, monkeypatch):
    """Reads through the index and streaming reads return to the interpreter
    between calls of bounded length, so Ctrl-C lands during a long read; a
    read it interrupts leaves the position where the read began (indexed)
    or makes the stream fail from then on (streaming: the decoder may have
    taken input that was not accounted)."""
    path, plain = big
    monkeypatch.setattr(_seekable, "FIRST_PIECE", 64 << 10)
    monkeypatch.setattr(_seekable, "LARGEST_PIECE", 64 << 10)
    monkeypatch.setattr(_stream, "CALL_OUTPUT", 64 << 10)
    lengths = []
    real_read = unpack._binding.SeekHandle.read
    real_run = unpack._binding.StreamDecoder.run

    def read(reader, offset, address, length):
        lengths.append(length)
        if len(lengths) == 5:
            raise KeyboardInterrupt
        return real_read(reader, offset, address, length)

    def run(decoder, *arguments):
        lengths.append(arguments[-1])
        if len(lengths) == 5:
            raise KeyboardInterrupt
        return real_run(decoder, *arguments)

    monkeypatch.setattr(unpack._binding.SeekHandle, "read", read)
    monkeypatch.setattr(unpack._binding.StreamDecoder, "run", run)
    for opened in (lambda: unpack.open(path), lambda: unpack.open(io.BufferedReader(Unseekable(path)))):
        lengths.clear()
        with opened() as f:
            f.seek(1000)
            with pytest.raises(KeyboardInterrupt):
                f.read()
            if f.seekable():
                assert f.tell() == 1000 and f.read() == plain[1000:]
            else:
                with pytest.raises(unpack.UnpackError, match="interrupted"):
                    f.read()
        assert len(lengths) >= 5 and max(lengths) <= 64 << 10
    lengths.clear()
    with pytest.raises(KeyboardInterrupt):
        unpack.decompress(path.read_bytes())
    assert max(lengths) <= 64 << 10


class Unseekable(io.RawIOBase):
    def __init__(self, path):
        self._data = io.BytesIO(path.read_bytes())

    def readable(self):
        return True

    def readinto(self, buffer):
        return self._data.readinto(buffer)


@pytest.mark.parametrize("seekable", [True, False])
@pytest.mark.parametrize("offset, whence", [(-1, io.SEEK_SET), (-3001, io.SEEK_CUR),
                                            (-10**9, io.SEEK_END)])
def test_a_negative_position_is_refused(big, seekable, offset, whence):
    path, plain = big
    source = path if seekable else io.BufferedReader(Unseekable(path))
    with unpack.open(source) as f:
        f.read(3000)
        if not seekable and whence == io.SEEK_END:
            with pytest.raises(io.UnsupportedOperation):
                f.seek(offset, whence)
        else:
            with pytest.raises(ValueError, match="negative seek position"):
                f.seek(offset, whence)
        assert f.tell() == 3000 and f.read(10) == plain[3000:3010]
