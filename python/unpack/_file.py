"""open() and the file object it returns.

UnpackFile is a binary file object over one of two raw readers: the
random-access one (_seekable.IndexedReader) on files that can seek and whose
index can be read, the streaming one (_stream.StreamReader) on everything
else. Buffering, read(), readline() and iteration come from io.BufferedReader.

Failures: a raw reader reports the end of data when it meets a failure, with
its `failure` set, after it has returned every byte decoded before it; the
read here that then gets nothing raises. io.BufferedReader drops whatever it
had gathered in a call when its raw stream raises, so the raw readers never
raise a decoding failure themselves.
"""

import errno
import io
import os
import stat
from typing import Any, Optional, Tuple, Union

from . import _binding as b
from . import _seekable
from . import _stream

# Decoded bytes buffered per open file: small reads and readline() decode
# this much at a time.
BUFFER_SIZE = 1 << 20

_PATH_TYPES = (str, bytes, os.PathLike)


class UnpackFile(io.BufferedIOBase):
    """The decoded bytes of a .xz file, as a read-only binary file object.
    Made by unpack.open()."""

    def __init__(self, raw: Any, name: Any, owned: Any = None) -> None:
        self._raw = raw
        self._buffer = io.BufferedReader(raw, BUFFER_SIZE)
        self._owned = owned  # what open() opened itself and closes with it
        self.name = name
        self.mode = "rb"

    def __repr__(self) -> str:
        state = "closed" if self.closed else ("seekable" if self.seekable() else "stream")
        return f"<unpack.UnpackFile name={self.name!r} {state}>"

    # -- failures -----------------------------------------------------------

    def _raise_failure(self) -> None:
        if self._raw.failure is not None:
            raise self._raw.error()

    # -- reading ------------------------------------------------------------

    def read(self, size: Optional[int] = -1) -> bytes:
        if size is None or size < 0:
            data = self._buffer.read()
            # A whole read that meets the damage fails as a whole: returning
            # the bytes before it would pass a damaged file off as complete.
            self._raise_failure()
            return data
        data = self._buffer.read(size)
        if not data and size:
            self._raise_failure()
        return data

    def read1(self, size: int = -1) -> bytes:
        data = self._buffer.read1(size)
        if not data and size:
            self._raise_failure()
        return data

    def readinto(self, buffer: Any) -> int:
        count = self._buffer.readinto(buffer)
        if not count and memoryview(buffer).nbytes:
            self._raise_failure()
        return count

    def readinto1(self, buffer: Any) -> int:
        count = self._buffer.readinto1(buffer)
        if not count and memoryview(buffer).nbytes:
            self._raise_failure()
        return count

    def readline(self, size: Optional[int] = -1) -> bytes:
        line = self._buffer.readline(size)
        if not line and size != 0:
            self._raise_failure()
        return line

    def peek(self, size: int = 0) -> bytes:
        data = self._buffer.peek(size)
        if not data:
            self._raise_failure()
        return data

    # -- position -----------------------------------------------------------

    def seekable(self) -> bool:
        return self._buffer.seekable()

    def tell(self) -> int:
        return self._buffer.tell()

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        if self._buffer.seekable():
            return self._buffer.seek(offset, whence)
        # A source that cannot seek: forward by decoding and dropping.
        position = self._buffer.tell()
        if whence == io.SEEK_SET:
            target = offset
        elif whence == io.SEEK_CUR:
            target = position + offset
        elif whence == io.SEEK_END:
            raise io.UnsupportedOperation("seeking from the end needs a source that can seek")
        else:
            raise ValueError(f"invalid whence ({whence!r})")
        if target < 0:
            raise ValueError(f"negative seek position {target}")
        if target < position:
            raise io.UnsupportedOperation("cannot seek backwards: the source cannot seek")
        scratch = memoryview(bytearray(min(target - position, BUFFER_SIZE)))
        while position < target:
            count = self.readinto(scratch[:min(target - position, len(scratch))])
            if count == 0:
                break  # the end of the data
            position += count
        return position

    # -- the rest of a file object ------------------------------------------

    def readable(self) -> bool:
        return self._buffer.readable()

    @property
    def closed(self) -> bool:
        return self._buffer.closed

    def close(self) -> None:
        if self._buffer.closed:
            return
        try:
            self._buffer.close()  # and the raw reader, and its decoder
        finally:
            owned, self._owned = self._owned, None
            if owned is not None:
                owned.close()

    def fileno(self) -> int:
        raise io.UnsupportedOperation("decoded data has no file descriptor")


class _Descriptor:
    """A descriptor open() opened itself; closed with the file object."""

    def __init__(self, fd: int) -> None:
        self.fd: Optional[int] = fd

    def close(self) -> None:
        fd, self.fd = self.fd, None
        if fd is not None:
            os.close(fd)


Source = Union[str, bytes, "os.PathLike[Any]", Any]


def open(file: Source, mode: str = "rb", *, threads: Optional[int] = None,
         memory_budget: Optional[int] = None, encoding: Optional[str] = None,
         errors: Optional[str] = None, newline: Optional[str] = None, checkpoints: Any = None) -> Any:
    """Opens a .xz file for reading its decoded bytes.

    file is a path or a binary file object. mode is "rb" (or "r") for a
    binary file object, "rt" for text through io.TextIOWrapper with encoding,
    errors and newline. threads: None for one decoding thread per CPU in the
    affinity mask, 1 for serial decoding; memory_budget: bytes that decoded
    blocks held ahead (or cached) may take, None for the library's default:
    read through the index, room for every thread to decode one of the
    file's largest blocks ahead, and two more (at least 64 MiB, at most
    1 GiB and a quarter of physical memory); read as a stream, a quarter
    of physical memory, of which at most 1 GiB in use.

    A regular file, or a file object that can seek, is read through the
    file's index: seeking anywhere decodes only the blocks needed. Anything
    else (a pipe, a socket, a file whose index is damaged or missing, as in
    a partial download) is decoded as a stream: forward seeks decode and
    drop, a backward seek raises io.UnsupportedOperation. Every stream of
    the file is decoded in turn, with the stream padding between them
    skipped.

    Checkpoint indexes (unpack.checkpoint() writes them): a file opened by
    its path uses the index beside it (the path with ".ckpt" after it) when
    it exists and matches the file, or warns (CheckpointWarning) and reads
    without it; checkpoints= gives another one (a path, or the index's
    bytes; UnpackError when it does not match), or False for none. With an
    index, seeking inside a large block decodes only from the checkpoint
    before the place, and reading on decodes the stretches between
    checkpoints on every thread.

    Failures raise UnpackError (an OSError) or a subclass, whose filename is
    file as given (its name attribute for a file object).
    """
    if mode not in ("r", "rb", "rt"):
        raise ValueError(f"invalid mode {mode!r}: unpack.open reads only ('rb' or 'rt')")
    if "t" not in mode:
        for argument, value in (("encoding", encoding), ("errors", errors), ("newline", newline)):
            if value is not None:
                raise ValueError(f"argument '{argument}' not supported in binary mode")
    threads, memory_budget = b.check_settings(threads, memory_budget)
    binary = _open_binary(file, threads, memory_budget, checkpoints)
    if "t" not in mode:
        return binary
    try:
        if hasattr(io, "text_encoding"):
            encoding = io.text_encoding(encoding)
        return io.TextIOWrapper(binary, encoding, errors, newline)
    except BaseException:
        binary.close()
        raise


# Failures to open the index that a streaming read reports at the damage
# instead, after the bytes before it.
_READ_AS_STREAM = (b.BAD_FORMAT, b.CORRUPT_DATA, b.UNSUPPORTED_OPTIONS)


def _open_binary(file: Source, threads: int, memory_budget: int, checkpoints: Any = None) -> UnpackFile:
    if isinstance(file, _PATH_TYPES):
        name = os.fspath(file)  # the path as given, in the errors too
        fd = os.open(file, os.O_RDONLY | getattr(os, "O_CLOEXEC", 0))
        owned = _Descriptor(fd)
        try:
            raw: Any = None
            mode = os.fstat(fd).st_mode
            if stat.S_ISDIR(mode):
                raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), name)
            if b.HAVE_SEEK and stat.S_ISREG(mode):
                raw = _seekable.open_descriptor(fd, threads, memory_budget, name, _READ_AS_STREAM,
                                                checkpoints, name)
            if raw is None:
                source = io.FileIO(fd, "rb", closefd=False)
                raw = _stream.StreamReader(source, threads, memory_budget, name)
            return UnpackFile(raw, name, owned)
        except BaseException:
            owned.close()
            raise
    if not hasattr(file, "read"):
        raise TypeError(f"file must be a path or a binary file object, not {type(file).__name__}")
    if isinstance(file, io.TextIOBase):
        raise TypeError("file must be a binary file object, not a text one")
    name = getattr(file, "name", None)
    raw = None
    if b.HAVE_SEEK and _seekable_object(file):
        raw = _seekable.open_file_object(file, threads, memory_budget, name, _READ_AS_STREAM, checkpoints)
    if raw is None:
        raw = _stream.StreamReader(file, threads, memory_budget, name)
    return UnpackFile(raw, name)


def _seekable_object(file: Any) -> bool:
    try:
        return bool(file.seekable())
    except (AttributeError, ValueError, OSError):
        return False
