"""Random access: the raw reader behind open() on files that can seek, and
info().

Both stand on the library's random-access reader, which reads the file's
indexes from its end at open and then decodes only the blocks a read
touches. A regular file is read through its descriptor inside the library
(pread, the interpreter lock released); other file objects that can seek
through a Python callback.
"""

import io
import os
import stat
import sys
import time
from typing import Any, Callable, Dict, List, Optional, Tuple, Union

from . import _binding as b

# The names unpack-seek --list gives.
CHECK_NAMES = {0: "None", 1: "CRC32", 4: "CRC64", 10: "SHA-256"}
FILTER_NAMES = {0x04: "x86", 0x05: "PowerPC", 0x06: "IA-64", 0x07: "ARM", 0x08: "ARM-Thumb",
                0x09: "SPARC", 0x21: "LZMA2"}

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


# Checks the random-access reader verifies: None, CRC32, CRC64.
_VERIFIED_CHECKS = (0, 1, 4)


def _warn_unverified(reader: b.SeekHandle) -> None:
    """The streaming decoder's warning, once per file, for streams whose
    check the random-access reader does not verify (SHA-256 among them)."""
    with reader.lock:
        unverified = any(reader.stream(i).check not in _VERIFIED_CHECKS
                         for i in range(reader.stream_count))
    if unverified:
        b.warn_unsupported_check(stacklevel=5)


def open_descriptor(fd: int, threads: int, memory_budget: int, name: Any,
                    read_as_stream: Tuple[int, ...] = ()) -> Optional[IndexedReader]:
    """An IndexedReader over a regular file's descriptor (duplicated: the
    reader owns its copy), or None when opening fails with a status in
    read_as_stream."""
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
    return IndexedReader(reader, name, own)


def open_file_object(file: Any, threads: int, memory_budget: int, name: Any,
                     read_as_stream: Tuple[int, ...] = ()) -> Optional[IndexedReader]:
    """An IndexedReader over a file object that can seek, whose .xz data
    starts at its current position; None when opening fails with a status
    in read_as_stream (the file object is then put back where it was)."""
    base = file.tell()
    fd = _descriptor(file)
    if fd is not None and base == 0:
        return open_descriptor(fd, threads, memory_budget, name, read_as_stream)
    try:
        size = file.seek(0, io.SEEK_END) - base
    except (OSError, ValueError):
        return None  # it says it can seek but cannot (a streaming HTTP file): read as a stream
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
    return IndexedReader(reader, name)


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


class FileInfo(_Record):
    """The layout of a .xz file, read from its indexes and block headers
    without decoding any data: name, compressed_size, uncompressed_size and
    streams (a tuple of StreamInfo). str() gives a table."""
    __slots__ = ("name", "compressed_size", "uncompressed_size", "streams")
    name: Any
    compressed_size: int
    uncompressed_size: int
    streams: Tuple[StreamInfo, ...]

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
        return {"file": self.name, "compressed_size": self.compressed_size,
                "uncompressed_size": self.uncompressed_size, "streams": streams}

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


def info(file: Union[str, os.PathLike, bytes, bytearray, memoryview, Any]) -> FileInfo:
    """The streams and blocks of a .xz file, read from its indexes and block
    headers: no data is decoded. file is a path (str or os.PathLike), the
    file's bytes (bytes, bytearray, memoryview: as decompress() takes them),
    or a binary file object that can seek. Raises UnpackError, with the
    file's name, when the file's indexes cannot be read."""
    if isinstance(file, (str, os.PathLike)):
        name = os.fspath(file)
        fd = os.open(file, os.O_RDONLY | getattr(os, "O_CLOEXEC", 0))
        try:
            raw = open_descriptor(fd, 1, 0, name)
        finally:
            os.close(fd)
    elif isinstance(file, (bytes, bytearray, memoryview)):
        name = None
        view = b.flat_view(file)

        def read_at(offset: int, target: memoryview) -> None:
            if offset + len(target) > len(view):
                raise EOFError("the data end before their index says")
            target[:] = view[offset:offset + len(target)]

        try:
            reader = b.SeekHandle(read_at=read_at, file_size=len(view), threads=1)
        except b.UnpackError as failure:
            failure.filename = name
            raise
        raw = IndexedReader(reader, name)
    else:
        name = getattr(file, "name", None)
        raw = open_file_object(file, 1, 0, name)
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
                                  filters=tuple(FILTER_NAMES.get(f, "unknown")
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
                padding=s.padding, check=CHECK_NAMES.get(s.check, f"Unknown-{s.check}"),
                check_id=s.check,
                blocks=tuple(blocks)))
        compressed = sum(s.compressed_size + s.padding for s in streams)
        return FileInfo(name=name, compressed_size=compressed, uncompressed_size=reader.size,
                        streams=tuple(streams))
