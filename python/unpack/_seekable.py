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


class SeekReader(io.RawIOBase):
    """The decoded bytes of a file read through its index, at any position.
    Like _stream.StreamReader it returns the bytes before a failure first
    and then reports the end of data with `failure` set; seeking away clears
    it (a damaged block fails only the reads that touch it)."""

    def __init__(self, reader, name, owned=None):
        super().__init__()
        self._reader = reader
        self._owned = owned  # a duplicated descriptor, closed with the reader
        self._position = 0
        self._block = 0      # the block of the last read: the next read's first guess
        self.failure = None
        self._exception = None
        self.name = name

    @property
    def size(self):
        return self._reader.size

    def readable(self):
        return True

    def seekable(self):
        return True

    def tell(self):
        self._checkClosed()
        return self._position

    def seek(self, offset, whence=io.SEEK_SET):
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
        self.failure = self._exception = None
        return target

    def error(self):
        """The exception for the failure at the current position."""
        exception = b.error(self.failure)
        exception.__cause__ = self._exception.__cause__ if self._exception else None
        return exception

    def _block_end(self, position):
        """The decoded offset where the block holding position ends."""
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
        return block.uncompressed_offset + block.uncompressed_size

    def readinto(self, buffer):
        reader = self._reader
        with reader.lock:
            self._checkClosed()
            if self.failure is not None or self._position >= reader.size:
                return 0
            address, length, array = b.writable(buffer)
            length = min(length, reader.size - self._position)
            if 0 < length <= FILL_LIMIT:
                length = min(length, max(self._block_end(self._position) - self._position, 1))
            status, done = reader.read(self._position, address, length)
            del array
            self._position += done
            if status != b.OK:
                self.failure = status
                self._exception = reader.failure(status)
            return done

    def readall(self):
        reader = self._reader
        with reader.lock:
            self._checkClosed()
            if self.failure is not None or self._position >= reader.size:
                return b""
            # Straight into the bytes object returned: the size is known.
            output, address = b.new_bytes(reader.size - self._position)
            status, done = reader.read(self._position, address, len(output))
            self._position += done
            if status != b.OK:
                self.failure = status
                self._exception = reader.failure(status)
            return b.prefix(output, address, done)

    def close(self):
        if not self.closed:
            self._reader.close()
            owned, self._owned = self._owned, None
            if owned is not None:
                os.close(owned)
        super().close()


def open_descriptor(fd, threads, memory_budget, name, read_as_stream=()):
    """A SeekReader over a regular file's descriptor (duplicated: the reader
    owns its copy), or None when opening fails with a status in
    read_as_stream."""
    own = os.dup(fd)
    try:
        reader = b.SeekReader(fd=own, threads=threads, memory_budget=memory_budget)
    except b.UnpackError as failure:
        os.close(own)
        if failure.status in read_as_stream:
            return None
        raise
    except BaseException:
        os.close(own)
        raise
    return SeekReader(reader, name, own)


def open_file_object(file, threads, memory_budget, name, read_as_stream=()):
    """A SeekReader over a file object that can seek, whose .xz data starts
    at its current position; None when opening fails with a status in
    read_as_stream (the file object is then put back where it was)."""
    base = file.tell()
    fd = _descriptor(file)
    if fd is not None and base == 0:
        return open_descriptor(fd, threads, memory_budget, name, read_as_stream)
    size = file.seek(0, io.SEEK_END) - base

    def read_at(offset, view):
        file.seek(base + offset)
        filled = 0
        while filled < len(view):
            count = file.readinto(view[filled:])
            if not count:
                raise EOFError(f"the file ends {base + offset + filled} bytes in, before its index says")
            filled += count

    try:
        reader = b.SeekReader(read_at=read_at, file_size=max(size, 0), threads=threads,
                              memory_budget=memory_budget)
    except b.UnpackError as failure:
        if failure.status in read_as_stream:
            file.seek(base)
            return None
        raise
    return SeekReader(reader, name)


def _descriptor(file):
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

    def __init__(self, **fields):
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

    number: in the file's block table, from 0; stream: the number of its
    stream; compressed_offset: where its Block Header starts;
    uncompressed_offset: where its decoded bytes start; unpadded_size and
    uncompressed_size: as the index records them; header_size; filters: the
    filter names in chain order, e.g. ("x86", "LZMA2"); dictionary_size;
    error: None, or the message for a Block Header that could not be read
    (the three before it are then None)."""
    __slots__ = ("number", "stream", "compressed_offset", "uncompressed_offset", "unpadded_size",
                 "uncompressed_size", "header_size", "filters", "dictionary_size", "error")

    @property
    def compressed_size(self):
        """Bytes the block takes in the file, Block Padding included."""
        return (self.unpadded_size + 3) & ~3


class StreamInfo(_Record):
    """One stream: compressed_offset (where its Stream Header starts),
    compressed_size (Stream Header through Stream Footer),
    uncompressed_offset, uncompressed_size, padding (bytes of stream padding
    after it), check ("None", "CRC32", "CRC64", "SHA-256" or "Unknown-N")
    and blocks (a tuple of BlockInfo). Numbers count from 0 here, from 1 in
    unpack-seek's table."""
    __slots__ = ("number", "compressed_offset", "compressed_size", "uncompressed_offset",
                 "uncompressed_size", "padding", "check", "blocks")


class FileInfo(_Record):
    """The layout of a .xz file, read from its indexes and block headers
    without decoding any data: name, compressed_size, uncompressed_size and
    streams (a tuple of StreamInfo). str() gives a table."""
    __slots__ = ("name", "compressed_size", "uncompressed_size", "streams")

    @property
    def blocks(self):
        return tuple(block for stream in self.streams for block in stream.blocks)

    def to_dict(self):
        """The layout as `unpack-seek --list --json` gives it for this file
        (numbers count from 1; offsets in the file and, for blocks, within
        their stream), ready for json.dumps."""
        streams = []
        for s in self.streams:
            blocks = []
            for k in s.blocks:
                block = {"number": k.number + 1,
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
            streams.append({"number": s.number + 1, "file_offset": s.compressed_offset,
                            "compressed_size": s.compressed_size,
                            "uncompressed_file_offset": s.uncompressed_offset,
                            "uncompressed_size": s.uncompressed_size, "check": s.check,
                            "padding": s.padding, "blocks": blocks})
        return {"file": self.name, "compressed_size": self.compressed_size,
                "uncompressed_size": self.uncompressed_size, "streams": streams}

    def __str__(self):
        """The table of `unpack-seek --list`, line for line (without the
        final newline)."""
        stream_rows = [[str(s.number + 1), str(s.compressed_offset), str(s.compressed_size),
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
                block_rows.append([str(s.number + 1), str(k.number + 1),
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


def info(file):
    """The streams and blocks of a .xz file (a path or a binary file object
    that can seek), read from its indexes and block headers: no data is
    decoded. Raises UnpackError when the file's indexes cannot be read."""
    if isinstance(file, (str, bytes, os.PathLike)):
        name = os.fsdecode(file)
        fd = os.open(file, os.O_RDONLY | getattr(os, "O_CLOEXEC", 0))
        try:
            raw = open_descriptor(fd, 1, 0, name)
        finally:
            os.close(fd)
    else:
        name = getattr(file, "name", None)
        raw = open_file_object(file, 1, 0, name)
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
                    number=k, stream=i, compressed_offset=block.compressed_offset,
                    uncompressed_offset=block.uncompressed_offset,
                    unpadded_size=block.unpadded_size, uncompressed_size=block.uncompressed_size,
                    **fields))
            streams.append(StreamInfo(
                number=i, compressed_offset=s.compressed_offset, compressed_size=s.compressed_size,
                uncompressed_offset=s.uncompressed_offset, uncompressed_size=s.uncompressed_size,
                padding=s.padding, check=CHECK_NAMES.get(s.check, f"Unknown-{s.check}"),
                blocks=tuple(blocks)))
        compressed = sum(s.compressed_size + s.padding for s in streams)
        return FileInfo(name=name, compressed_size=compressed, uncompressed_size=reader.size,
                        streams=tuple(streams))
