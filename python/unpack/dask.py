"""Dask bags and dataframes of .xz files, one partition per block (or per
N blocks).

    import unpack.dask
    lines = unpack.dask.read_text("logs/*.xz")          # a dask.bag of lines
    lines.filter(lambda l: "ERROR" in l).count().compute()
    frame = unpack.dask.read_csv("sales/*.csv.xz", dtype={"id": "int64"})

The client reads only each file's indexes (a few small reads from its end)
to plan the partitions. Each task opens its file itself and decodes only its
own blocks, plus the start of the next block up to the end of the line that
crosses into it: no data goes through the client, and a file of N blocks is
read by N tasks on as many workers as there are.

Lines keep their "\\n", and "\\r\\n" (or a lone "\\r") ends a line as "\\n",
as dask.bag.read_text gives them. A line that crosses a block boundary
belongs to the partition where it starts; a line that starts exactly at a
boundary belongs to the partition before it, whose last byte is the "\\n"
that ends the line before (the usual rule of splittable line readers: a
partition can tell where its lines start without decoding the block before
it). So every line appears exactly once, in order.

Dask and fsspec (and pandas, for read_csv) are imported when these
functions are called, not before. Workers need the unpack package
importable, nothing else: no registration with fsspec.
"""

import codecs
import io
import os
import zlib
from typing import Any, Callable, Iterator, List, Optional, Tuple

from . import _file, _seekable, _stream


def read_text(urlpath: Any, encoding: str = "utf-8", errors: str = "strict",
              blocks_per_partition: int = 1, *, threads: int = 1,
              storage_options: Optional[dict] = None) -> Any:
    """A dask.bag of the lines of one or more .xz files (a path, a glob, a
    URL fsspec knows, or a list of them), one partition per
    blocks_per_partition blocks of each file; a file of one block (or none)
    is one partition. threads: decoding threads per task. The encoding must
    encode "\\n" as the single byte 0x0A (UTF-8, ASCII, Latin-1 and the
    like)."""
    if "\n".encode(encoding) != b"\n":
        raise ValueError(f"encoding {encoding!r} does not write a line end as the byte 0x0A")
    return _bag(urlpath, blocks_per_partition, threads, storage_options,
                _read_lines, (encoding, errors))


def read_bytes(urlpath: Any, blocks_per_partition: int = 1, *, threads: int = 1,
               storage_options: Optional[dict] = None) -> Any:
    """A dask.bag with one element per partition: the decoded bytes of that
    partition's blocks (blocks_per_partition blocks of one file), in order.
    Joined, the elements of one file are its decoded contents."""
    return _bag(urlpath, blocks_per_partition, threads, storage_options, _read_range, ())


# pandas.read_csv arguments that a split file cannot honour: one partition
# cannot know the rows of another, and the file is already decoded.
_CSV_REFUSED = ("iterator", "chunksize", "nrows", "skipfooter", "index_col", "compression",
                "lineterminator")


def read_csv(urlpath: Any, blocks_per_partition: int = 1, *, threads: int = 1,
             storage_options: Optional[dict] = None, **pandas_kwargs: Any) -> Any:
    """A dask.dataframe of the rows of one or more CSV files compressed as
    .xz, one partition per blocks_per_partition blocks of each file, each
    parsed by pandas.read_csv(**pandas_kwargs). Rows that cross a block
    boundary belong to the partition where they start, as lines do in
    read_text. The header row (header="infer" or 0: the first row after
    skiprows, an int) is read once per file and given to every partition;
    the column types are those pandas infers on the file's first 256 KiB
    (give dtype= to fix them). Quoted fields must not hold line ends, as
    with dask.dataframe.read_csv. Refused: iterator, chunksize, nrows,
    skipfooter, index_col, compression, lineterminator."""
    import dask
    import dask.dataframe

    for name in _CSV_REFUSED:
        if name in pandas_kwargs:
            raise ValueError(f"read_csv does not take {name}= (a partition parses its rows alone)")
    skiprows = pandas_kwargs.pop("skiprows", 0) or 0
    if isinstance(skiprows, bool) or not isinstance(skiprows, int) or skiprows < 0:
        raise ValueError("read_csv takes skiprows as a number of lines")
    header = pandas_kwargs.get("header", "infer")
    has_header = header == 0 or (header == "infer" and pandas_kwargs.get("names") is None)
    if header not in ("infer", 0, None):
        raise ValueError("read_csv takes header='infer', 0 or None")
    encoding = pandas_kwargs.get("encoding") or "utf-8"
    if "\n".encode(encoding) != b"\n":
        raise ValueError(f"encoding {encoding!r} does not write a line end as the byte 0x0A")
    if blocks_per_partition is not None:
        _check_blocks_per_partition(blocks_per_partition)
    read = dask.delayed(_read_csv_part, pure=True)
    parts = []
    meta = None
    for source, version, size, ranges in _plan(urlpath, blocks_per_partition, storage_options):
        head, sample = _csv_head(source, skiprows, has_header)
        if meta is None:
            meta = _parse_csv(head + sample, pandas_kwargs).iloc[:0]
        for number, (start, end, following) in enumerate(ranges):
            parts.append(read(source, version, size, start, end, following, threads,
                              head, skiprows + (1 if has_header else 0) if number == 0 else 0,
                              pandas_kwargs, meta))
    return dask.dataframe.from_delayed(parts, meta=meta)


def _csv_head(source, skiprows, has_header):
    """(the header row's bytes, or b"", the bytes of the rows after it in
    the file's first 256 KiB, cut at a line end)."""
    f, handle = _open(source, 1)
    try:
        for _ in range(skiprows):
            f.readline()
        head = f.readline() if has_header else b""
        sample = f.read(256 << 10)
        cut = sample.rfind(b"\n")
        return head, sample[:cut + 1] if cut >= 0 else sample
    finally:
        f.close()
        if handle is not None:
            handle.close()


def _parse_csv(data, pandas_kwargs):
    import pandas

    return pandas.read_csv(io.BytesIO(data), **pandas_kwargs)


def _read_csv_part(source, version, size, start, end, following, threads, head, leading,
                   pandas_kwargs, meta):
    """The rows of the partition [start, end): its lines, after the header
    row (or, in the first partition, after the lines before the first row:
    `leading` of them), parsed with the header row before them."""
    data = b"".join(bytes(piece) for piece in _lines_of_part(source, start, end, following, threads))
    for _ in range(leading):
        cut = data.find(b"\n")
        data = data[cut + 1:] if cut >= 0 else b""
    if not data.strip():
        return meta
    return _parse_csv(head + data, pandas_kwargs)


def _check_blocks_per_partition(blocks_per_partition):
    if isinstance(blocks_per_partition, bool) or not isinstance(blocks_per_partition, int) \
            or blocks_per_partition < 1:
        raise ValueError(f"blocks_per_partition must be a positive integer, not {blocks_per_partition!r}")


def _bag(urlpath, blocks_per_partition, threads, storage_options, task, arguments):
    import dask
    import dask.bag

    _check_blocks_per_partition(blocks_per_partition)
    read = dask.delayed(task, pure=True)
    parts = []
    for source, version, size, ranges in _plan(urlpath, blocks_per_partition, storage_options):
        for start, end, following in ranges:
            parts.append(read(source, version, size, start, end, following, threads, *arguments))
    return dask.bag.from_delayed(parts)


def _plan(urlpath, blocks_per_partition, storage_options):
    """For each file: (source, version, decoded size, [(start, end,
    following)...]): the decoded range of each partition, and where the
    block after it lies in the file, (offset, length, check ID), or None at
    the end. source is the path of a local file or (filesystem, path);
    version changes when the file does (it is part of the tasks' names)."""
    from fsspec.core import get_fs_token_paths
    from fsspec.implementations.local import LocalFileSystem

    fs, _, paths = get_fs_token_paths(urlpath, mode="rb", storage_options=storage_options)
    if not paths:
        raise ValueError(f"no files found: {urlpath!r}")
    for path in paths:
        local = isinstance(fs, LocalFileSystem)
        source = path if local else (fs, path)
        try:
            version = fs.ukey(path)
        except NotImplementedError:
            version = repr(sorted(fs.info(path).items()))
        if local:
            layout = _seekable.info(path)
        else:
            with fs.open(path, "rb") as f:
                layout = _seekable.info(f)
        blocks = layout.blocks
        checks = {stream.number: stream.check_id for stream in layout.streams}
        ranges = []
        for first in range(0, len(blocks), blocks_per_partition):
            group = blocks[first:first + blocks_per_partition]
            after = first + blocks_per_partition
            following = None
            if after < len(blocks):
                b = blocks[after]
                following = (b.compressed_offset, b.compressed_size, checks[b.stream])
            ranges.append((group[0].uncompressed_offset,
                           group[-1].uncompressed_offset + group[-1].uncompressed_size, following))
        yield source, version, layout.uncompressed_size, ranges or [(0, 0, None)]


def _open(source, threads):
    if isinstance(source, tuple):
        fs, path = source
        handle = fs.open(path, "rb")
        try:
            return _file.open(handle, threads=threads), handle
        except BaseException:
            handle.close()
            raise
    return _file.open(source, threads=threads), None


def _read_range(source, version, size, start, end, following, threads):
    """[the decoded bytes start..end of the file]"""
    f, handle = _open(source, threads)
    try:
        f.seek(start)
        return [f.read(end - start)]
    finally:
        f.close()
        if handle is not None:
            handle.close()


# Decoded bytes are read, decoded and split in pieces of this size, through
# one buffer: a whole block at once would take three or four fresh copies of
# it per task (bytes, text, joined text), and fresh memory is paid for page
# by page.
_PIECE = 1 << 20


def _line_pieces(f, start, end, head_of_next=None):
    """The bytes of the lines that belong to the partition [start, end), in
    order, as bytes-like pieces of at most _PIECE bytes, each valid only
    until the next is asked for: the first line when start is 0, and every
    line that starts in (start, end], that is after a "\n" in [start, end),
    each to its end. head_of_next, when given, returns the decoded bytes at
    end up to the first "\n" (None when the next block has none)."""
    f.seek(start)
    buffer = bytearray(_PIECE)
    view = memoryview(buffer)
    remaining = end - start
    skipping = start > 0  # the line that crosses start is the partition's before
    while remaining > 0:
        n = f.readinto(view[:min(_PIECE, remaining)])
        if not n:
            break
        remaining -= n
        piece = view[:n]
        if skipping:
            found = buffer.find(b"\n", 0, n)
            if found < 0:
                continue
            skipping = False
            piece = view[found + 1:n]
        yield piece
    if skipping:
        return  # no line starts in this partition
    head = head_of_next() if head_of_next is not None and f.tell() == end else None
    if head is not None:
        yield head
        return
    # The line that starts at end, or the one that crosses it, read in
    # growing pieces: only as much of the next block as it needs.
    f.seek(end)
    size = 4096
    while True:
        more = f.read1(size)
        if not more:
            break
        found = more.find(b"\n")
        if found >= 0:
            yield more[:found + 1]
            break
        yield more
        size = min(4 * size, _PIECE)


# Characters other than "\n" that str.splitlines() ends lines at. Text
# without them splits the same there as in universal-newlines mode.
_OTHER_LINE_ENDS = "\r\v\f\x1c\x1d\x1e\x85\u2028\u2029"


def _stream_header(check_id: int) -> bytes:
    """A Stream Header for blocks of a stream with this check type."""
    flags = bytes([0, check_id])
    return b"\xfd7zXZ\x00" + flags + zlib.crc32(flags).to_bytes(4, "little")


def _head_of_block(read_range: Callable[[int, int], bytes], following: Tuple[int, int, int]
                   ) -> Optional[bytes]:
    """The decoded bytes of the block at following = (offset, length,
    check ID) up to and including its first "\n", or None when it has none:
    its compressed bytes fetched in growing pieces and decoded as the first
    block of a stream, so that only what the line needs is fetched and
    decoded. (The block's check is verified by the task that reads the
    block.)"""
    offset, length, check_id = following
    decoder = _stream.Decompressor(threads=1)
    decoder.decompress(_stream_header(check_id))
    pieces: List[bytes] = []
    position, end, size = offset, offset + length, 4096
    while position < end or not decoder.needs_input:
        if decoder.needs_input:
            data = read_range(position, min(position + size, end))
            position += len(data)
            size = min(4 * size, _PIECE)
        else:
            data = b""
        out = decoder.decompress(data, _PIECE)
        found = out.find(b"\n")
        if found >= 0:
            pieces.append(out[:found + 1])
            return b"".join(pieces)
        pieces.append(out)
        if decoder.eof:
            break
    return None


def _range_function(source: Any, handle: Any) -> Tuple[Optional[Callable[[int, int], bytes]],
                                                       Optional[int]]:
    """(a function that reads bytes [start, end) of the task's file, a
    descriptor to close afterwards, or None)."""
    if handle is not None:
        return _seekable._range_reader(handle), None
    fd = os.open(source, os.O_RDONLY | getattr(os, "O_CLOEXEC", 0))
    return (lambda start, end: os.pread(fd, end - start, start)), fd


def _lines_of_part(source, start, end, following, threads):
    """_line_pieces of the partition [start, end) of the task's file, which
    it opens and closes."""
    f, handle = _open(source, threads)
    read_range, fd = _range_function(source, handle)
    head_of_next = None
    if following is not None and read_range is not None:
        head_of_next = lambda: _head_of_block(read_range, following)  # noqa: E731
    try:
        yield from _line_pieces(f, start, end, head_of_next)
    finally:
        f.close()
        if handle is not None:
            handle.close()
        if fd is not None:
            os.close(fd)


def _read_lines(source, version, size, start, end, following, threads, encoding, errors):
    """The lines of the partition [start, end), as read_text describes."""
    pieces = _lines_of_part(source, start, end, following, threads)
    lines = []
    carry = ""  # the last piece's unfinished line
    rest = None  # the text from the first piece with another line end on
    try:
        # An incremental decoder: a character may straddle two pieces.
        decoder = codecs.getincrementaldecoder(encoding)(errors)
        for piece in pieces:
            text = decoder.decode(piece)
            if rest is None and any(separator in text for separator in _OTHER_LINE_ENDS):
                rest = [carry]
            if rest is not None:
                rest.append(text)
                continue
            text = carry + text
            carry = ""
            part = text.splitlines(keepends=True)  # three times as fast as StringIO
            if part and not part[-1].endswith("\n"):
                carry = part.pop()
            lines += part
        text = decoder.decode(b"", final=True)
    finally:
        pieces.close()
    if rest is None and not any(separator in text for separator in _OTHER_LINE_ENDS):
        lines += (carry + text).splitlines(keepends=True)
        return lines
    # "\r" ends lines too, as "\n": the lines so far, which have no other
    # line end, and the rest, split in universal-newlines mode.
    rest = "".join(rest or [carry]) + text
    return lines + list(io.StringIO(rest, newline=None))
