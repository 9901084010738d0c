"""salvage(): everything of a damaged .xz file that can be recovered.

It stands on the library's salvager, which places the blocks by the file's
Indexes when they are sound and otherwise finds them by walking forward over
Block Headers (each carries its own CRC32), scanning past damage for the next
plausible header. Every block that decodes and verifies is written at its
place; a damaged block becomes zeros of its recorded size or, where the size
is unknown, what it decoded to before the damage.
"""

import builtins
import errno
import os
import stat
from typing import Any, Optional, Tuple, Union

from . import _binding as b
from ._file import _seekable_object
from ._seekable import _Record, _descriptor, file_read_at, memory_read_at

# Salvaged bytes asked of the library per call (and written per write).
PIECE = 4 << 20


class DamagedRange(_Record):
    """A damaged range of a salvaged file. uncompressed_offset and
    uncompressed_size: what stands for it in the salvaged bytes (zeros of
    the block's recorded size when size_known; else the bytes it decoded
    to before the damage, unverified, or none); compressed_offset and
    compressed_size: the file bytes that could not be used; error: the
    library's words for the fault ("File is corrupt"), status its number.
    str() gives the line unpack-seek --salvage prints for it."""
    __slots__ = ("uncompressed_offset", "uncompressed_size", "compressed_offset",
                 "compressed_size", "size_known", "error", "status")
    uncompressed_offset: int
    uncompressed_size: int
    compressed_offset: int
    compressed_size: int
    size_known: bool
    error: str
    status: int

    def __str__(self) -> str:
        start, size = self.uncompressed_offset, self.uncompressed_size
        if self.size_known and size:
            text = f"bytes {start} to {start + size - 1} lost (written as zeros)"
        elif self.size_known:
            text = f"an empty block at byte {start} lost"
        elif size:
            text = f"bytes from {start} lost, size unknown ({size} decoded bytes written, unverified)"
        else:
            text = f"bytes from {start} lost, size unknown"
        if self.compressed_size:
            where = f"file bytes {self.compressed_offset} to {self.compressed_offset + self.compressed_size - 1}"
        else:
            where = f"file byte {self.compressed_offset}"
        return f"{text}; {where}: {self.error}"


class SalvageReport(_Record):
    """What salvage() did: name (the file as given), size (bytes written),
    index_error (None when the file's Indexes placed the blocks, else the
    library's words for why they could not: the blocks were then found by
    their headers) and damage (a tuple of DamagedRange, in file order; empty
    when nothing was lost). str() gives the lines unpack-seek --salvage
    prints about the file, without the program's and the file's name."""
    __slots__ = ("name", "size", "index_error", "damage")
    name: Any
    size: int
    index_error: Optional[str]
    damage: Tuple[DamagedRange, ...]

    @property
    def complete(self) -> bool:
        """Nothing was lost: the salvaged bytes are the file's contents."""
        return not self.damage

    @property
    def lost(self) -> int:
        """Bytes lost in the ranges of known size (written as zeros)."""
        return sum(d.uncompressed_size for d in self.damage if d.size_known)

    def __str__(self) -> str:
        lines = []
        if self.index_error is not None:
            lines.append(f"the index cannot be used ({self.index_error}): blocks found by their headers")
        lines += map(str, self.damage)
        if self.damage:
            count = len(self.damage)
            unknown = any(not d.size_known for d in self.damage)
            lines.append(f"{count} damaged range{'' if count == 1 else 's'}, {self.lost} bytes lost"
                         + (" and more of unknown size" if unknown else ""))
        return "\n".join(lines)


Source = Union[str, "os.PathLike[Any]", bytes, bytearray, memoryview, Any]


def salvage(file: Source, out: Any, *, threads: Optional[int] = None,
            memory_budget: Optional[int] = None) -> SalvageReport:
    """Writes to out everything of the .xz file that decodes and verifies,
    each block at its place, a damaged block as zeros of its recorded size
    (or, where its size is unknown, its decoded prefix), and returns a
    SalvageReport listing every damaged range: its `complete` is true when
    nothing was lost.

    file is a path (str or os.PathLike), the file's bytes (bytes,
    bytearray, memoryview), or a binary file object that can seek, whose
    data starts at its current position. out is a path (created or
    truncated) or a binary file object to write to. threads and
    memory_budget are as for open().

    Damage is no reason to raise. Raises UnpackError (NotXzFileError when
    the file does not begin with the .xz magic bytes, OutOfMemoryError,
    ReadError) with the file's name when salvage cannot start or go on;
    what was salvaged before then is written."""
    threads, memory_budget = b.check_settings(threads, memory_budget)
    if not isinstance(out, (str, os.PathLike)) and not hasattr(out, "write"):
        raise TypeError(f"out must be a path or a binary file object, not {type(out).__name__}")
    salvager, name, fd = _open(file, threads, memory_budget)
    try:
        if isinstance(out, (str, os.PathLike)):
            if _same_file(fd if fd is not None else _descriptor(file), out):
                raise ValueError(f"out is the file being salvaged: {os.fspath(out)!r}")
            with builtins.open(out, "wb") as target:  # once the file is known to be .xz
                size = _copy(salvager, name, target)
        else:
            size = _copy(salvager, name, out)
        with salvager.lock:
            damage = tuple(DamagedRange(
                uncompressed_offset=d.uncompressed_offset, uncompressed_size=d.uncompressed_size,
                compressed_offset=d.compressed_offset, compressed_size=d.compressed_size,
                size_known=bool(d.size_known), error=b.message(d.status), status=d.status)
                for d in salvager.damage())
        index_error = None if salvager.index_status == b.OK else b.message(salvager.index_status)
        return SalvageReport(name=name, size=size, index_error=index_error, damage=damage)
    finally:
        salvager.close()
        if fd is not None:
            os.close(fd)


def _open(file: Source, threads: int, memory_budget: int) -> Tuple[b.SalvageHandle, Any, Optional[int]]:
    """(the salvager, the file's name, a descriptor opened here and to be
    closed after it)."""
    settings = dict(threads=threads, memory_budget=memory_budget)
    fd = None
    if isinstance(file, (str, os.PathLike)):
        name = os.fspath(file)
        fd = os.open(file, os.O_RDONLY | getattr(os, "O_CLOEXEC", 0))
        try:
            if stat.S_ISDIR(os.fstat(fd).st_mode):
                raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), name)
            return b.SalvageHandle(fd=fd, **settings), name, fd
        except b.UnpackError as failure:
            os.close(fd)
            failure.filename = name
            raise
        except BaseException:
            os.close(fd)
            raise
    if isinstance(file, (bytes, bytearray, memoryview)):
        name = None
        read_at, size = memory_read_at(file)
    else:
        name = getattr(file, "name", None)
        if not _seekable_object(file):
            raise b.UnpackError("The file object cannot seek: salvage() needs to read it at any "
                                "offset", filename=name)
        base = file.tell()
        own = _descriptor(file)
        if own is not None and base == 0:
            try:
                return b.SalvageHandle(fd=own, **settings), name, None
            except b.UnpackError as failure:
                failure.filename = name
                raise
        size = file.seek(0, os.SEEK_END) - base
        read_at = file_read_at(file, base)
    try:
        return b.SalvageHandle(read_at=read_at, file_size=max(size, 0), **settings), name, None
    except b.UnpackError as failure:
        failure.filename = name
        raise


def _same_file(fd: Optional[int], path: Any) -> bool:
    """Whether path names the file open at fd (opening it to write would
    truncate the file being salvaged)."""
    if fd is None:
        return False
    try:
        there = os.stat(path)
    except OSError:
        return False
    here = os.fstat(fd)
    return (here.st_dev, here.st_ino) == (there.st_dev, there.st_ino)


def _copy(salvager: b.SalvageHandle, name: Any, out: Any) -> int:
    """Writes the salvaged bytes to out; returns how many."""
    buffer = bytearray(PIECE)
    view = memoryview(buffer)
    address, _, array = b.writable(buffer)
    total = 0
    try:
        while True:
            with salvager.lock:
                status, done = salvager.read(address, PIECE)
                # A read callback that raised has its blocks reported as
                # damage (a read error); KeyboardInterrupt and the like stop
                # salvage, as they were.
                cause, salvager._read_failure = salvager._read_failure, None
            if cause is not None and not isinstance(cause, Exception):
                raise cause
            _write(out, view[:done])
            total += done
            if status != b.OK:
                raise salvager.failure(status, name)
            if done < PIECE:
                return total
    finally:
        del array


def _write(out: Any, data: memoryview) -> None:
    while data:
        count = out.write(data)
        if count is None:  # a raw file object that would block: nothing written
            raise BlockingIOError(11, "out cannot take the salvaged bytes now")
        data = data[count:]
