"""Streaming decoding: decompress(), Decompressor, and the raw reader behind
open() on sources that cannot seek.

All three drive the block-parallel decoder through its multi-call interface
with large buffers. A .xz file is one or more streams, each of which may be
followed by stream padding: zero bytes, a multiple of four in number.
decompress() and the reader decode them all; a Decompressor decodes one
stream, as the standard library's decompressor objects do, and leaves what
follows in unused_data.
"""

import io

from . import _binding as b

# Compressed bytes handed to the decoder per call, and the least room given
# to its output at first (it doubles as needed): large enough that the
# Python code around each call costs nothing next to the decoding.
INPUT_PIECE = 1 << 20
MIN_PIECE = 64 << 10


def _first_not_zero(data, start, end):
    """Where the first byte that is not zero lies in data[start:end] (end
    when there is none), looked at in small pieces: stream padding is short,
    the rest of the data may be long."""
    view = memoryview(data)
    while start < end:
        piece = bytes(view[start:min(start + 4096, end)])
        rest = piece.lstrip(b"\0")
        if rest:
            return start + len(piece) - len(rest)
        start += len(piece)
    return end

# How a run of the decoder over the input ended, beside a failure status.
_FULL = "full"
_NEEDS_INPUT = "needs input"
_END = "end of stream"


def _stream_padding_error():
    return b.CorruptDataError(b.message(b.CORRUPT_DATA), b.CORRUPT_DATA)


class Decompressor:
    """Incremental decoder of one .xz stream, in the shape of the standard
    library's decompressor objects.

    decompress(data, max_length=-1) returns the bytes decoded from data (and
    from input kept from earlier calls); with max_length >= 0 at most that
    many, keeping the rest of the input for the next call. `eof` turns true
    at the end of the stream, `unused_data` then holds the bytes that
    followed it, and `needs_input` is false while decoded bytes can come
    without new input.

    Damaged data: the call that meets the damage returns the bytes decoded
    before it (if there are any) and sets needs_input to false; the next call
    raises the error. A call that has nothing to return raises at once.
    """

    def __init__(self, *, threads=None, memory_budget=None):
        threads, memory_budget = b.check_settings(threads, memory_budget)
        self._decoder = b.StreamDecoder(threads, memory_budget)
        self._pending = b""      # input given but not consumed yet
        self._failure = None     # the status that ended decoding
        self._more_output = False
        self.eof = False
        self.unused_data = b""

    @property
    def needs_input(self):
        return not self.eof and not self._more_output and self._failure is None

    def decompress(self, data, max_length=-1):
        with self._decoder.lock:
            if self.eof:
                raise EOFError("End of stream already reached")
            if self._failure is not None:
                raise b.error(self._failure)
            if self._pending:
                data = self._pending + bytes(data)
                self._pending = b""
            limit = max_length if max_length is not None and max_length >= 0 else None
            if limit == 0:
                self._pending = bytes(data)
                return b""
            input_address, input_size, flat, keep = b.readable(data)
            if input_size == 0 and not self._more_output:
                return b""  # a run call without input would count as idle
            output = b.Output(max(MIN_PIECE, 4 * input_size))
            consumed, outcome = _run(self._decoder, input_address, 0, input_size, output, limit)
            del keep
            self._more_output = outcome is _FULL
            if outcome is _END:
                self.eof = True
                self.unused_data = bytes(flat[consumed:])
            elif outcome not in (_FULL, _NEEDS_INPUT):
                self._failure = outcome
                if output.size == 0:
                    raise b.error(outcome)
            elif consumed < input_size:
                self._pending = bytes(flat[consumed:])
            return output.result()


def _run(decoder, input_address, consumed, input_size, output, limit=None):
    """Runs the decoder over input[consumed:input_size] into output (a
    b.Output), for at most limit bytes when limit is not None. Returns
    (consumed, outcome): outcome is _FULL when limit bytes came out (more
    may follow), _NEEDS_INPUT when a call with all input taken and room to
    spare moved nothing, _END at the end of the stream, and the status when
    decoding failed. Warns of an unsupported check and goes on."""
    while True:
        if limit is not None and output.size == limit:
            return consumed, _FULL
        address, room = output.room(None if limit is None else limit - output.size)
        before = consumed
        status, consumed, produced = decoder.run(input_address, consumed, input_size,
                                                 address, 0, room)
        output.advance(produced)
        if status == b.OK:
            # A call that took all the input may return before the blocks
            # it read ahead are decoded: only a call that moves nothing
            # means that input is needed.
            if produced == 0 and consumed == before == input_size:
                return consumed, _NEEDS_INPUT
        elif status == b.UNSUPPORTED_CHECK:
            b.warn_unsupported_check(stacklevel=4)
        elif status == b.STREAM_END:
            return consumed, _END
        else:
            return consumed, status


def decompress(data, *, threads=None, memory_budget=None):
    """Decodes every stream of a whole .xz file held in memory (skipping the
    stream padding between and after them) and returns the bytes. Raises
    UnpackError (or a subclass) on anything but a complete, valid file."""
    threads, memory_budget = b.check_settings(threads, memory_budget)
    decoder = b.StreamDecoder(threads, memory_budget)
    try:
        input_address, input_size, flat, keep = b.readable(data)
        output = b.Output(max(MIN_PIECE, 4 * input_size))
        consumed = 0
        with decoder.lock:
            while True:
                consumed, outcome = _run(decoder, input_address, consumed, input_size, output)
                if outcome is _NEEDS_INPUT:  # the input ends inside a stream
                    raise b.error(b.NO_PROGRESS)
                if outcome is not _END:
                    raise b.error(outcome)
                consumed = _skip_padding(flat, consumed, input_size)
                if consumed == input_size:
                    break
                decoder.reset()
        del keep
        return output.result()
    finally:
        decoder.close()


def _skip_padding(data, position, size):
    """Where the next stream starts after the stream padding at position
    (size when only padding follows). Raises for padding that is not a
    multiple of four bytes."""
    following = _first_not_zero(data, position, size)
    if (following - position) % 4:
        raise _stream_padding_error()
    return following


class StreamReader(io.RawIOBase):
    """The decoded bytes of a binary source that cannot seek, read in order.

    readinto() decodes straight into the caller's buffer. When decoding fails
    it first returns the bytes decoded before the failure, then reports the
    end of data with `failure` set: UnpackFile turns that into the exception,
    so that io.BufferedReader, which drops what it gathered when its raw
    stream raises, never loses those bytes.
    """

    def __init__(self, source, threads=0, memory_budget=0, name=None):
        super().__init__()
        self._source = source
        self._decoder = b.StreamDecoder(threads, memory_budget)
        # Allocated once and kept exported: its address never changes.
        self._input = bytearray(INPUT_PIECE)
        self._input_address, _, self._input_keep = b.writable(self._input)
        self._input_pos = self._input_size = 0
        self._source_done = False
        self._between_streams = False  # a stream ended: padding or a stream may follow
        self._padding = 0
        self._done = False
        self._position = 0
        self.failure = None
        self.name = name

    def readable(self):
        return True

    def seekable(self):
        return False

    def tell(self):
        self._checkClosed()
        return self._position

    def error(self):
        """The exception for the failure that ended decoding."""
        return b.error(self.failure)

    def _refill(self):
        """Reads the next piece of the source; False at its end."""
        if self._source_done:
            return False
        if hasattr(self._source, "readinto"):
            count = self._source.readinto(self._input)
        else:
            piece = self._source.read(INPUT_PIECE)
            count = None if piece is None else len(piece)
            if count:
                self._input[:count] = piece
        if count is None:
            raise BlockingIOError("the compressed source has no data ready (non-blocking)")
        self._input_pos, self._input_size = 0, count
        self._source_done = count == 0
        return count > 0

    def _next_stream(self):
        """Consumes stream padding after a stream; True when another stream
        follows (the decoder is then reset for it)."""
        while True:
            if self._input_pos == self._input_size and not self._refill():
                if self._padding % 4:
                    self.failure = b.CORRUPT_DATA
                return False
            end = _first_not_zero(self._input, self._input_pos, self._input_size)
            self._padding += end - self._input_pos
            self._input_pos = end
            if end < self._input_size:
                if self._padding % 4:
                    self.failure = b.CORRUPT_DATA
                    return False
                self._padding = 0
                self._decoder.reset()
                return True

    def readinto(self, buffer):
        with self._decoder.lock:
            self._checkClosed()
            address, length, keep = b.writable(buffer)
            produced = self._decode(address, length)
            del keep
            return produced

    def _decode(self, address, length):
        """Decodes up to length bytes to address; 0 at the end of the data or
        at a failure (after the bytes before it). Holds the decoder's lock."""
        if self._done or self.failure is not None:
            return 0
        produced = 0
        while produced == 0 and length:
            if self._between_streams:
                if not self._next_stream():
                    self._done = self.failure is None
                    break
                self._between_streams = False
            if self._input_pos == self._input_size:
                self._refill()
            status, self._input_pos, produced = self._decoder.run(
                self._input_address, self._input_pos, self._input_size, address, 0, length)
            if status == b.UNSUPPORTED_CHECK:
                b.warn_unsupported_check(stacklevel=5)
            elif status == b.STREAM_END:
                self._between_streams = True
            elif status != b.OK:
                self.failure = status
                break
        self._position += produced
        return produced

    def readall(self):
        """Everything up to the end, or up to a failure (see readinto)."""
        with self._decoder.lock:
            self._checkClosed()
            output = b.Output(16 * MIN_PIECE)
            while True:
                address, room = output.room()
                produced = self._decode(address, room)
                if produced == 0:
                    break
                output.advance(produced)
            return output.result()

    def close(self):
        if not self.closed:
            self._decoder.close()
            self._input_keep = None
        super().close()
