"""Random access: the raw reader behind open() on files that can seek,
info(), and checkpoint indexes (checkpoint(), and the index that open() and
info() use).

Both stand on the library's random-access reader, which reads the file's
indexes from its end at open and then decodes only the blocks a read
touches. A regular file is read through its descriptor inside the library
(pread, the interpreter lock released); other file objects that can seek
through a Python callback.
"""

import ctypes
import io
import os
import stat
import sys
import time
import warnings
from typing import Any, Callable, Dict, List, Optional, Tuple, Union

from . import _binding as b

# Reads up to this long (buffer fills) stop at the end of the block they
# start in, so that a small read near a block's end does not decode the next
# block too. Longer reads are taken whole (the reader decodes their blocks in
# parallel).
FILL_LIMIT = 1 << 20

# The length of each library call of a long read: it starts at FIRST_PIECE
# per decoding thread (about 0.1 s of decoding on each) and doubles or
# halves to take about PIECE_TIME seconds, within these bounds; a piece
# that ends a little before a block's end goes on to it, so that the blocks
# of a piece are decoded side by side straight into the caller's memory.
FIRST_PIECE = 8 << 20
SMALLEST_PIECE = 1 << 20
LARGEST_PIECE = 1 << 30
PIECE_TIME = 0.1


class IndexedReader(io.RawIOBase):
    """The decoded bytes of a file read through its index, at any position.
    Like _stream.StreamReader it returns the bytes before a failure first
    and then reports the end of data with `failure` set; seeking away clears
    it (a damaged block fails only the reads that touch it).

    Long reads are made of several library calls of about a tenth of a
    second each at most (their length follows the decoding speed): Ctrl-C
    lands between them, and a read that it interrupts leaves the position
    where the read began."""

    def __init__(self, reader: b.SeekHandle, name: Any, owned: Optional[int] = None) -> None:
        super().__init__()
        self._reader = reader
        self._owned = owned  # a duplicated descriptor, closed with the reader
        self._position = 0
        self._block = 0      # the block of the last read: the next read's first guess
        self._piece = min(FIRST_PIECE * max(reader.threads, 1), LARGEST_PIECE)
        self.failure: Optional[int] = None
        self._failure: Optional[b.UnpackError] = None
        self.name = name
        self._checkpoints: Any = None  # the index in use, as named in warnings
        self._set_aside = False

    @property
    def size(self) -> int:
        return self._reader.size

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return True

    def tell(self) -> int:
        self._checkClosed()
        return self._position

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        self._checkClosed()
        if whence == io.SEEK_SET:
            target = offset
        elif whence == io.SEEK_CUR:
            target = self._position + offset
        elif whence == io.SEEK_END:
            target = self._reader.size + offset
        else:
            raise ValueError(f"invalid whence ({whence!r})")
        if target < 0:
            raise ValueError(f"negative seek position {target}")
        self._position = target
        self.failure = self._failure = None
        return target

    def error(self) -> b.UnpackError:
        """The exception for the failure at the current position."""
        failure = self._failure
        assert failure is not None
        exception = b.error(failure.status or b.CORRUPT_DATA, failure.filename,
                            block=failure.block, offset=failure.offset)
        exception.__cause__ = failure.__cause__
        return exception

    def _find_block(self, position: int) -> b.SeekBlock:
        """The block holding the decoded offset position (the last block
        when position is at the end), remembered as the next guess."""
        reader = self._reader
        block = reader.block(self._block)
        if not block.uncompressed_offset <= position < block.uncompressed_offset + block.uncompressed_size:
            low, high = 0, reader.block_count - 1
            while low < high:  # the last block that starts at or before position
                middle = (low + high + 1) // 2
                if reader.block(middle).uncompressed_offset <= position:
                    low = middle
                else:
                    high = middle - 1
            self._block = low
            block = reader.block(low)
        return block

    def _read(self, address: int, length: int) -> int:
        """Decodes [position, position + length) to address in pieces and
        moves the position past the bytes written; on a failure keeps it
        (failure set). Holds the reader's lock."""
        reader = self._reader
        start = self._position
        done = 0
        try:
            while done < length:
                piece = min(length - done, self._piece)
                if piece < length - done:
                    block = self._find_block(start + done + piece - 1)
                    to_block_end = block.uncompressed_offset + block.uncompressed_size - (start + done)
                    if to_block_end <= piece + piece // 2:
                        piece = min(length - done, to_block_end)
                began = time.monotonic()
                status, count = reader.read(start + done, address + done, piece)
                elapsed = time.monotonic() - began
                if self._checkpoints and not self._set_aside and reader.checkpoints_set_aside():
                    self._set_aside = True
                    _checkpoint_warning(self._checkpoints, "does not match some blocks of the file; "
                                        "they are read without it")
                done += count
                if status != b.OK:
                    self._fail(status, start + done)
                    break
                if count < piece:
                    break  # the end of the data
                if elapsed < PIECE_TIME / 4 and self._piece < LARGEST_PIECE:
                    self._piece *= 2
                elif elapsed > PIECE_TIME and self._piece > SMALLEST_PIECE:
                    self._piece //= 2
        except BaseException:
            self._position = start  # nothing was returned
            raise
        self._position = start + done
        return done

    def _fail(self, status: int, position: int) -> None:
        block = None
        if self._reader.block_count:
            self._find_block(position)
            block = self._block + 1
        self.failure = status
        self._failure = self._reader.failure(status, self.name, block=block, offset=position)

    def readinto(self, buffer: Any) -> int:
        reader = self._reader
        with reader.lock:
            self._checkClosed()
            if self.failure is not None or self._position >= reader.size:
                return 0
            address, length, array = b.writable(buffer)
            length = min(length, reader.size - self._position)
            if 0 < length <= FILL_LIMIT:
                block = self._find_block(self._position)
                end = block.uncompressed_offset + block.uncompressed_size
                length = min(length, max(end - self._position, 1))
            done = self._read(address, length)
            del array
            return done

    def readall(self) -> bytes:
        reader = self._reader
        with reader.lock:
            self._checkClosed()
            if self.failure is not None or self._position >= reader.size:
                return b""
            size = reader.size - self._position
            try:
                # Straight into the bytes object returned: the size is known.
                output, address = b.new_bytes(size)
            except MemoryError:
                # More than this process can have, or an index that lies:
                # in growing pieces, up to the failure, or to a real
                # MemoryError.
                return self._readall_in_pieces(size)
            done = self._read(address, size)
            return b.prefix(output, address, done)

    def _readall_in_pieces(self, size: int) -> bytes:
        output = b.Output(FIRST_PIECE)
        while output.size < size:
            address, room = output.room(size - output.size)
            done = self._read(address, room)
            output.advance(done)
            if done < room:
                break
        return output.result()

    def close(self) -> None:
        if not self.closed:
            self._reader.close()
            owned, self._owned = self._owned, None
            if owned is not None:
                os.close(owned)
        super().close()


# Check types the random-access reader verifies (None has nothing to
# verify): CRC32, CRC64, SHA-256. Blocks of the reserved types have only
# their sizes checked.
_VERIFIED_CHECKS = (0, 1, 4, 10)


def _warn_unverified(reader: b.SeekHandle) -> None:
    """The streaming decoder's warning, once per file, for streams whose
    check type is one of the reserved ones, which nothing verifies."""
    with reader.lock:
        unverified = any(reader.stream(i).check not in _VERIFIED_CHECKS
                         for i in range(reader.stream_count))
    if unverified:
        b.warn_unsupported_check(stacklevel=5)


def _checkpoint_warning(index: Any, problem: str) -> None:
    named = os.fsdecode(index) if isinstance(index, (str, bytes, os.PathLike)) else index
    warnings.warn(b.CheckpointWarning(f"{named}: {problem}"), stacklevel=6)


def _use_checkpoints(raw: "IndexedReader", checkpoints: Any, beside: Any) -> None:
    """Puts the index to use: checkpoints (a path, or the index's bytes; one
    that does not match raises UnpackError), or with None the file beside
    `beside` (a path) named with ".ckpt" after it, when there is one (one
    that does not match is a CheckpointWarning); False: none."""
    if checkpoints is False or not b.HAVE_CHECKPOINTS:
        return
    reader = raw._reader
    if checkpoints is None:
        if beside is None:
            return
        path = os.fsdecode(beside) + ".ckpt"
        if not os.path.exists(path):
            return
        with reader.lock:
            status = reader.use_checkpoints(path)
        if status != b.CHECKPOINTS_USED:
            _checkpoint_warning(path, b.CHECKPOINT_PROBLEMS[status] + "; not used")
            return
        raw._checkpoints = path
        return
    with reader.lock:
        status = reader.use_checkpoints(checkpoints)
    if status != b.CHECKPOINTS_USED:
        where = os.fsdecode(checkpoints) if isinstance(checkpoints, (str, os.PathLike)) else None
        raise b.UnpackError(f"Checkpoint index {b.CHECKPOINT_PROBLEMS[status]}", filename=where)
    raw._checkpoints = checkpoints if isinstance(checkpoints, (str, os.PathLike)) else "the checkpoint index"


def _indexed(raw: "IndexedReader", checkpoints: Any, beside: Any) -> "IndexedReader":
    """raw with its checkpoint index put to use (_use_checkpoints); closed
    when that fails."""
    try:
        _use_checkpoints(raw, checkpoints, beside)
    except BaseException:
        raw.close()
        raise
    return raw


def open_descriptor(fd: int, threads: int, memory_budget: int, name: Any,
                    read_as_stream: Tuple[int, ...] = (), checkpoints: Any = None,
                    beside: Any = None) -> Optional[IndexedReader]:
    """An IndexedReader over a regular file's descriptor (duplicated: the
    reader owns its copy), or None when opening fails with a status in
    read_as_stream; with the checkpoint index that _use_checkpoints finds."""
    own = os.dup(fd)
    try:
        reader = b.SeekHandle(fd=own, threads=threads, memory_budget=memory_budget)
    except b.UnpackError as failure:
        os.close(own)
        if failure.status in read_as_stream:
            return None
        failure.filename = name
        raise
    except BaseException:
        os.close(own)
        raise
    _warn_unverified(reader)
    return _indexed(IndexedReader(reader, name, own), checkpoints, beside)


def open_file_object(file: Any, threads: int, memory_budget: int, name: Any,
                     read_as_stream: Tuple[int, ...] = (), checkpoints: Any = None
                     ) -> Optional[IndexedReader]:
    """An IndexedReader over a file object that can seek, whose .xz data
    starts at its current position; None when opening fails with a status
    in read_as_stream (the file object is then put back where it was)."""
    base = file.tell()
    fd = _descriptor(file)
    if fd is not None and base == 0:
        return open_descriptor(fd, threads, memory_budget, name, read_as_stream, checkpoints)
    try:
        size = file.seek(0, io.SEEK_END) - base
    except (OSError, ValueError):
        return None  # it says it can seek but cannot (a streaming HTTP file): read as a stream
    read_at = file_read_at(file, base)
    try:
        reader = b.SeekHandle(read_at=read_at, file_size=max(size, 0), threads=threads,
                              memory_budget=memory_budget)
    except b.UnpackError as failure:
        if failure.status in read_as_stream:
            file.seek(base)
            return None
        failure.filename = name
        raise
    _warn_unverified(reader)
    return _indexed(IndexedReader(reader, name), checkpoints, None)


def file_read_at(file: Any, base: int) -> Callable[[int, memoryview], None]:
    """A read_at function over a file object that can seek, whose .xz data
    starts at base."""
    fetch = _range_reader(file)

    def read_at(offset: int, view: memoryview) -> None:
        if fetch is not None:
            data = fetch(base + offset, base + offset + len(view))
            if len(data) != len(view):
                raise EOFError(f"the file ends {base + offset + len(data)} bytes in, "
                               f"before its index says")
            view[:] = data
            return
        file.seek(base + offset)
        filled = 0
        while filled < len(view):
            count = file.readinto(view[filled:])
            if not count:
                raise EOFError(f"the file ends {base + offset + filled} bytes in, before its index says")
            filled += count

    return read_at


def memory_read_at(data: Any) -> Tuple[Callable[[int, memoryview], None], int]:
    """(a read_at function over a bytes-like object, its size)."""
    view = b.flat_view(data)

    def read_at(offset: int, target: memoryview) -> None:
        if offset + len(target) > len(view):
            raise EOFError("the data end before their index says")
        target[:] = view[offset:offset + len(target)]

    return read_at, len(view)


def _range_reader(file: Any) -> Optional[Callable[[int, int], bytes]]:
    """For a file of fsspec's buffered kind (HTTP, S3, GCS...), a function
    that fetches bytes [start, end) with one exact range request, past the
    file's own cache: that cache reads ahead by megabytes at every small
    read, which the reader's few small reads of each block's header and
    index would multiply many times over. None for any other file."""
    fsspec_spec = sys.modules.get("fsspec.spec")
    buffered = getattr(fsspec_spec, "AbstractBufferedFile", None)
    if buffered is None or not isinstance(file, buffered):
        return None
    fetch = getattr(file, "_fetch_range", None)
    return fetch if callable(fetch) else None


def _descriptor(file: Any) -> Optional[int]:
    """The descriptor of a file object that reads a regular file's own bytes,
    or None. Only the io module's file objects count: others may answer
    fileno() with the descriptor of a file whose bytes are not theirs (a tar
    member's is the whole tar's, a gzip file's the compressed file's)."""
    raw = file.raw if isinstance(file, (io.BufferedReader, io.BufferedRandom)) else file
    if not isinstance(raw, io.FileIO):
        return None
    try:
        fd = raw.fileno()
        return fd if stat.S_ISREG(os.fstat(fd).st_mode) else None
    except (OSError, ValueError):
        return None


# ---------------------------------------------------------------------------
# info()

class _Record:
    """A small immutable record: fields named in __slots__, given by name."""
    __slots__ = ()

    def __init__(self, **fields: Any) -> None:
        for name in self.__slots__:
            object.__setattr__(self, name, fields.pop(name))
        if fields:
            raise TypeError(f"unknown fields {sorted(fields)}")

    def __setattr__(self, name, value):
        raise AttributeError(f"{type(self).__name__} is read-only")

    def _values(self):
        return tuple(getattr(self, name) for name in self.__slots__)

    def __eq__(self, other):
        return type(self) is type(other) and self._values() == other._values()

    def __hash__(self):
        return hash(self._values())

    def __repr__(self):
        fields = ", ".join(f"{name}={getattr(self, name)!r}" for name in self.__slots__)
        return f"{type(self).__name__}({fields})"


class BlockInfo(_Record):
    """One block. Offsets count in the whole file: compressed_offset from its
    first byte, uncompressed_offset among the decoded bytes of all its
    streams.

    number: in the file's block table, from 1 (as unpack-seek --list counts);
    stream: the number of its stream, from 1; compressed_offset: where its Block Header starts;
    uncompressed_offset: where its decoded bytes start; unpadded_size and
    uncompressed_size: as the index records them; header_size; filters: the
    filter names in chain order, e.g. ("x86", "LZMA2"); dictionary_size;
    error: None, or the message for a Block Header that could not be read
    (the three before it are then None)."""
    __slots__ = ("number", "stream", "compressed_offset", "uncompressed_offset", "unpadded_size",
                 "uncompressed_size", "header_size", "filters", "dictionary_size", "error")
    number: int
    stream: int
    compressed_offset: int
    uncompressed_offset: int
    unpadded_size: int
    uncompressed_size: int
    header_size: Optional[int]
    filters: Optional[Tuple[str, ...]]
    dictionary_size: Optional[int]
    error: Optional[str]

    @property
    def compressed_size(self) -> int:
        """Bytes the block takes in the file, Block Padding included."""
        return (self.unpadded_size + 3) & ~3


class StreamInfo(_Record):
    """One stream: compressed_offset (where its Stream Header starts),
    compressed_size (Stream Header through Stream Footer),
    uncompressed_offset, uncompressed_size, padding (bytes of stream padding
    after it), check ("None", "CRC32", "CRC64", "SHA-256" or "Unknown-N"),
    check_id (its number, 0 to 15) and blocks (a tuple of BlockInfo). number counts from 1, as in
    unpack-seek's table; offsets count in the whole file."""
    __slots__ = ("number", "compressed_offset", "compressed_size", "uncompressed_offset",
                 "uncompressed_size", "padding", "check", "check_id", "blocks")
    number: int
    compressed_offset: int
    compressed_size: int
    uncompressed_offset: int
    uncompressed_size: int
    padding: int
    check: str
    check_id: int
    blocks: Tuple[BlockInfo, ...]


class CheckpointInfo(_Record):
    """A checkpoint of the file's checkpoint index: a place where decoding
    can start. number (from 1), block (the number of its block, from 1),
    uncompressed_offset (in the file's decoded bytes), compressed_offset
    (the file offset of its LZMA2 chunk), index_bytes (of the index that its
    state and history take)."""
    __slots__ = ("number", "block", "uncompressed_offset", "compressed_offset", "index_bytes")
    number: int
    block: int
    uncompressed_offset: int
    compressed_offset: int
    index_bytes: int


class FileInfo(_Record):
    """The layout of a .xz file, read from its indexes and block headers
    without decoding any data: name, compressed_size, uncompressed_size and
    streams (a tuple of StreamInfo); with a checkpoint index in use,
    checkpoint_index_size (its bytes) and checkpoints (a tuple of
    CheckpointInfo), both None without one. str() gives a table."""
    __slots__ = ("name", "compressed_size", "uncompressed_size", "streams", "checkpoint_index_size",
                 "checkpoints")
    name: Any
    compressed_size: int
    uncompressed_size: int
    streams: Tuple[StreamInfo, ...]
    checkpoint_index_size: Optional[int]
    checkpoints: Optional[Tuple[CheckpointInfo, ...]]

    @property
    def blocks(self) -> Tuple[BlockInfo, ...]:
        return tuple(block for stream in self.streams for block in stream.blocks)

    def to_dict(self) -> Dict[str, Any]:
        """The layout as `unpack-seek --list --json` gives it for this file
        (numbers count from 1; offsets in the file and, for blocks, within
        their stream), ready for json.dumps."""
        streams = []
        for s in self.streams:
            blocks = []
            for k in s.blocks:
                block = {"number": k.number,
                         "stream_offset": k.compressed_offset - s.compressed_offset,
                         "file_offset": k.compressed_offset,
                         "uncompressed_stream_offset": k.uncompressed_offset - s.uncompressed_offset,
                         "uncompressed_file_offset": k.uncompressed_offset,
                         "unpadded_size": k.unpadded_size, "uncompressed_size": k.uncompressed_size}
                if k.error is None:
                    block.update(header_size=k.header_size, filters=list(k.filters),
                                 dictionary_size=k.dictionary_size)
                else:
                    block["error"] = k.error
                blocks.append(block)
            streams.append({"number": s.number, "file_offset": s.compressed_offset,
                            "compressed_size": s.compressed_size,
                            "uncompressed_file_offset": s.uncompressed_offset,
                            "uncompressed_size": s.uncompressed_size, "check": s.check,
                            "padding": s.padding, "blocks": blocks})
        checkpoints = None
        if self.checkpoints is not None:
            checkpoints = {"index_size": self.checkpoint_index_size,
                           "list": [{"number": c.number, "block": c.block,
                                     "uncompressed_file_offset": c.uncompressed_offset,
                                     "file_offset": c.compressed_offset, "index_bytes": c.index_bytes}
                                    for c in self.checkpoints]}
        return {"file": self.name, "compressed_size": self.compressed_size,
                "uncompressed_size": self.uncompressed_size, "streams": streams,
                "checkpoints": checkpoints}

    def __str__(self) -> str:
        """The table of `unpack-seek --list`, line for line (without the
        final newline)."""
        stream_rows = [[str(s.number), str(s.compressed_offset), str(s.compressed_size),
                        str(s.uncompressed_offset), str(s.uncompressed_size),
                        _ratio(s.compressed_size, s.uncompressed_size), str(s.padding),
                        str(len(s.blocks)), s.check] for s in self.streams]
        block_rows = []
        for s in self.streams:
            for k in s.blocks:
                if k.error is None:
                    filters = " + ".join(k.filters[:2]) + " " + _dictionary(k.dictionary_size)
                else:
                    filters = f"(header: {k.error})"
                block_rows.append([str(s.number), str(k.number),
                                   str(k.compressed_offset - s.compressed_offset),
                                   str(k.compressed_offset),
                                   str(k.uncompressed_offset - s.uncompressed_offset),
                                   str(k.uncompressed_offset),
                                   str(k.unpadded_size), str(k.uncompressed_size),
                                   _ratio(k.unpadded_size, k.uncompressed_size), filters])
        name = "".join(f"\\x{ord(c):02X}" if ord(c) < 0x20 or ord(c) == 0x7F else c
                       for c in str(self.name))
        lines = [name, "  Streams:"]
        lines += _table(["Stream", "File offset", "Compressed", "Uncomp. file offset", "Uncompressed",
                         "Ratio", "Padding", "Blocks", "Check"], stream_rows)
        lines.append("  Blocks:")
        if block_rows:
            lines += _table(["Stream", "Block", "Stream offset", "File offset", "Uncomp. stream offset",
                             "Uncomp. file offset", "Compressed", "Uncompressed", "Ratio", "Filters"],
                            block_rows)
        else:
            lines.append("    (none)")
        streams, blocks = len(self.streams), len(self.blocks)
        lines.append(f"  Total: {streams} stream{'' if streams == 1 else 's'}, {blocks} "
                     f"block{'' if blocks == 1 else 's'}, {self.compressed_size} bytes compressed, "
                     f"{self.uncompressed_size} bytes uncompressed, "
                     f"ratio {_ratio(self.compressed_size, self.uncompressed_size)}")
        if self.checkpoints is not None:
            share = 100 * self.checkpoint_index_size / self.compressed_size if self.compressed_size else 0
            lines.append(f"  Checkpoints: {len(self.checkpoints)}, index {self.checkpoint_index_size} "
                         f"bytes ({share:.2f} % of the file)")
            if self.checkpoints:
                lines += _table(["Checkpoint", "Block", "Uncomp. file offset", "File offset", "Index bytes"],
                                [[str(c.number), str(c.block), str(c.uncompressed_offset),
                                  str(c.compressed_offset), str(c.index_bytes)] for c in self.checkpoints])
        return "\n".join(lines)


def _table(titles, rows):
    """Rows of right-aligned columns as wide as their widest entry, the last
    column as it is."""
    widths = [max(len(row[i]) for row in [titles] + rows) for i in range(len(titles) - 1)]
    return ["    " + "".join(f"{cell:>{width}}  " for cell, width in zip(row, widths)) + row[-1]
            for row in [titles] + rows]


def _ratio(compressed, uncompressed):
    return f"{compressed / uncompressed:.3f}" if uncompressed else "-"


def _dictionary(n):
    for unit, shift in (("MiB", 20), ("KiB", 10)):
        if n % (1 << shift) == 0:
            return f"{n >> shift} {unit}"
    return f"{n} B"


def info(file: Union[str, os.PathLike, bytes, bytearray, memoryview, Any], *,
         checkpoints: Any = None) -> FileInfo:
    """The streams and blocks of a .xz file, read from its indexes and block
    headers: no data is decoded. file is a path (str or os.PathLike), the
    file's bytes (bytes, bytearray, memoryview: as decompress() takes them),
    or a binary file object that can seek. Raises UnpackError, with the
    file's name, when the file's indexes cannot be read.

    The checkpoint index is reported (checkpoints, checkpoint_index_size)
    as open() finds it: the file named as a path with ".ckpt" after it,
    when it exists and matches (a CheckpointWarning when it does not), or
    the one given as checkpoints (a path or its bytes; UnpackError when it
    does not match); False: none."""
    if isinstance(file, (str, os.PathLike)):
        name = os.fspath(file)
        fd = os.open(file, os.O_RDONLY | getattr(os, "O_CLOEXEC", 0))
        try:
            raw = open_descriptor(fd, 1, 0, name, (), checkpoints, name)
        finally:
            os.close(fd)
    elif isinstance(file, (bytes, bytearray, memoryview)):
        name = None
        read_at, size = memory_read_at(file)
        try:
            reader = b.SeekHandle(read_at=read_at, file_size=size, threads=1)
        except b.UnpackError as failure:
            failure.filename = name
            raise
        raw = _indexed(IndexedReader(reader, name), checkpoints, None)
    else:
        name = getattr(file, "name", None)
        raw = open_file_object(file, 1, 0, name, (), checkpoints)
        if raw is None:
            raise b.UnpackError("The file object cannot seek: info() needs to read its end",
                                filename=name)
    assert raw is not None
    with raw:
        return _layout(raw._reader, name)


def _layout(reader, name):
    with reader.lock:
        streams = []
        for i in range(reader.stream_count):
            s = reader.stream(i)
            blocks = []
            for k in range(s.first_block, s.first_block + s.block_count):
                block = reader.block(k)
                try:
                    header = reader.block_header(k)
                    fields = dict(header_size=header.header_size,
                                  filters=tuple(b.filter_name(f)
                                                for f in header.filters[:header.filter_count]),
                                  dictionary_size=header.dictionary_size, error=None)
                except b.UnpackError as failure:
                    fields = dict(header_size=None, filters=None, dictionary_size=None,
                                  error=str(failure))
                blocks.append(BlockInfo(
                    number=k + 1, stream=i + 1, compressed_offset=block.compressed_offset,
                    uncompressed_offset=block.uncompressed_offset,
                    unpadded_size=block.unpadded_size, uncompressed_size=block.uncompressed_size,
                    **fields))
            streams.append(StreamInfo(
                number=i + 1, compressed_offset=s.compressed_offset, compressed_size=s.compressed_size,
                uncompressed_offset=s.uncompressed_offset, uncompressed_size=s.uncompressed_size,
                padding=s.padding, check=b.check_name(s.check),
                check_id=s.check,
                blocks=tuple(blocks)))
        compressed = sum(s.compressed_size + s.padding for s in streams)
        index_size = reader.checkpoint_index_size() or None
        checkpoints = None
        if index_size is not None:
            checkpoints = tuple(CheckpointInfo(number=n + 1, block=c.block + 1,
                                               uncompressed_offset=c.uncompressed_offset,
                                               compressed_offset=c.compressed_offset,
                                               index_bytes=c.index_bytes)
                                for n, c in enumerate(reader.checkpoints()))
        return FileInfo(name=name, compressed_size=compressed, uncompressed_size=reader.size,
                        streams=tuple(streams), checkpoint_index_size=index_size,
                        checkpoints=checkpoints)


class CheckpointReport(_Record):
    """What unpack.checkpoint() wrote: path (of the index), index_size (its
    bytes), checkpoints, blocks_with_checkpoints, largest_stretch (decoded
    bytes from one place where decoding can start to the next),
    history_bytes (of earlier data the checkpoints hold), and of the .xz
    file: compressed_size, uncompressed_size, blocks."""
    __slots__ = ("path", "index_size", "checkpoints", "blocks_with_checkpoints", "largest_stretch",
                 "history_bytes", "compressed_size", "uncompressed_size", "blocks")
    path: str
    index_size: int
    checkpoints: int
    blocks_with_checkpoints: int
    largest_stretch: int
    history_bytes: int
    compressed_size: int
    uncompressed_size: int
    blocks: int


def checkpoint(path: Union[str, os.PathLike], output: Optional[Union[str, os.PathLike]] = None, *,
               budget: Optional[float] = None, every: Optional[int] = None, overwrite: bool = False,
               progress: Optional[Callable[[int, int], Any]] = None) -> CheckpointReport:
    """Builds the checkpoint index of the .xz file at path, as
    `unpack-seek --checkpoint` does, into output (default: path with
    ".ckpt" after it, which open(), info() and unpack.dask then use): one
    decode of the whole file, on one thread. With it, reading anywhere in
    a file of one large block decodes only from the checkpoint before the
    place, and reading it whole decodes on every CPU.

    budget: the index's size at most, in percent of the file's (default 5);
    every: a checkpoint every this many decoded bytes (at least 1 MiB)
    instead. The index is written to a temporary file and renamed, so an
    interrupted build leaves none. An existing output that is another
    file's index, or no index, raises FileExistsError unless overwrite.
    progress(done, total), when given, is called as the build goes with the
    compressed bytes decoded; returning False cancels it (UnpackError).
    Raises UnpackError as decoding the file would, with its name."""
    if not b.HAVE_CHECKPOINTS:
        raise NotImplementedError("this libunpack_decoder has no checkpoint indexes")
    if budget is not None and every is not None:
        raise ValueError("give budget or every, not both")
    if budget is not None and not 0 < budget <= 100:
        raise ValueError(f"budget must be above 0 and at most 100 (percent), not {budget!r}")
    if every is not None and (isinstance(every, bool) or not isinstance(every, int) or every < (1 << 20)):
        raise ValueError(f"every must be an integer of at least 1 MiB (1048576), not {every!r}")
    name = os.fspath(path)
    target = os.fspath(output) if output is not None else os.fsdecode(name) + ".ckpt"
    if not overwrite and os.path.exists(target):
        fd = os.open(name, os.O_RDONLY | getattr(os, "O_CLOEXEC", 0))
        try:
            reader = b.SeekHandle(fd=fd, threads=1)
            try:
                status = reader.use_checkpoints(target)
            finally:
                reader.close()
        except b.UnpackError:
            status = b.CHECKPOINTS_USED  # the build tells what is wrong with the file
        finally:
            os.close(fd)
        if status in (1, 4):  # no index, or another file's
            raise FileExistsError(f"{os.fsdecode(target)}: {b.CHECKPOINT_PROBLEMS[status]}; "
                                  f"not replaced (overwrite=True replaces it)")
    options = b.CheckpointOptions(float(budget or 0), int(every or 0), 0)
    report = b.CheckpointReport()
    failure: List[BaseException] = []

    def call_progress(context: Any, done: int, total: int) -> int:
        try:
            return 0 if progress(done, total) is False else 1  # type: ignore[misc]
        except BaseException as error:  # noqa: B902 - raised after the C call
            failure.append(error)
            return 0

    callback = b.CHECKPOINT_PROGRESS_FUNCTION(call_progress) if progress is not None \
        else b.CHECKPOINT_PROGRESS_FUNCTION()
    status = b.lib.unpack_checkpoint_build_file(os.fsencode(name), os.fsencode(target),
                                                ctypes.byref(options), callback, None,
                                                ctypes.byref(report))
    if failure:
        raise failure[0]
    if status != b.OK:
        if status == b.READ_ERROR and not os.path.exists(name):
            raise FileNotFoundError(2, os.strerror(2), name)
        raise b.error(status, target if status == b.WRITE_ERROR else name)
    return CheckpointReport(path=target, index_size=report.index_size, checkpoints=report.checkpoints,
                            blocks_with_checkpoints=report.blocks_with_checkpoints,
                            largest_stretch=report.largest_stretch, history_bytes=report.history_bytes,
                            compressed_size=report.xz_size, uncompressed_size=report.decoded_size,
                            blocks=report.blocks)
