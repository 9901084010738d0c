"""Streaming decoding: decompress(), Decompressor, and the raw reader behind
open() on sources that cannot seek.

All three drive the block-parallel decoder through its multi-call interface.
A .xz file is one or more streams, each of which may be followed by stream
padding: zero bytes, a multiple of four in number. decompress() and the
reader decode them all; a Decompressor decodes one stream, as the standard
library's decompressor objects do, and leaves what follows in unused_data.

Every run call writes at most CALL_OUTPUT bytes, so a long decode returns
to the interpreter every few tens of milliseconds and Ctrl-C
(KeyboardInterrupt) lands at once. An exception that lands between the
calls of a decoder (KeyboardInterrupt, or any from a source's read) leaves
a stream half-taken: such a Decompressor or reader raises UnpackError from
then on rather than give bytes that may not follow the last ones.
"""

import io
from typing import Any, Optional, Tuple, Union

from . import _binding as b

# Compressed bytes handed to the decoder per call, the least room given to
# its output at first (it doubles as needed), and the most one run call may
# write (about 30 ms of decoding on one CPU).
INPUT_PIECE = 1 << 20
MIN_PIECE = 64 << 10
CALL_OUTPUT = 4 << 20
# A Decompressor call decodes into this scratch first: a call that gives
# less (most calls with small pieces of input) copies it out once.
SCRATCH = 32 << 10

Data = Union[bytes, bytearray, memoryview]


def _first_not_zero(data: Any, start: int, end: int) -> int:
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


def _interrupted() -> b.UnpackError:
    return b.UnpackError("Decoding was interrupted in mid-stream: it cannot go on")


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
    Input that ends inside the stream leaves it waiting for more
    (needs_input true, eof false), as the standard library's decompressors
    do.
    """

    def __init__(self, *, threads: Optional[int] = None,
                 memory_budget: Optional[int] = None) -> None:
        threads, memory_budget = b.check_settings(threads, memory_budget)
        decoder = b.StreamDecoder(threads, memory_budget)
        self._decoder = decoder
        self._pending = b""      # input given but not consumed yet
        self._failure: Any = None  # the status that ended decoding, or _interrupted
        self._more_output = False
        # Nothing pending, no failure, not at the end: a call may take the
        # short road (one or two run calls into the scratch).
        self._plain = True
        # A parallel decoder may take all the input and give its output at
        # the next call; a serial one that took it all and has room left
        # needs more input.
        self._holds_output = b.HAVE_PARALLEL and threads != 1 and \
            b.lib.unpack_parallel_threads(decoder.live()) > 0
        self._scratch = bytearray(SCRATCH)
        self._scratch_address, _, self._scratch_keep = b.writable(self._scratch)
        self._scratch_view = memoryview(self._scratch)
        self._run_function = decoder.raw_run_all()
        if decoder.run_all_function is not None:
            self._holds_output = False
        self._short = b.Buffers(None, 0, 0, self._scratch_address, 0, SCRATCH)
        self._short_arguments = (b.ctypes.c_void_p(decoder.live()), b.ctypes.byref(self._short))
        self.eof = False
        self.unused_data = b""

    @property
    def needs_input(self) -> bool:
        return not self.eof and not self._more_output and self._failure is None

    def decompress(self, data: Data, max_length: int = -1) -> bytes:
        # The short road, for the common call (bytes, no limit, nothing
        # pending): one call of run_all into the scratch, which returns
        # with all the output this input yields (a parallel decoder may
        # otherwise give it at the next call); every piece of the state
        # lives in the decoder's record until the call is settled. Each
        # statement here costs: a call with a byte of input takes a few
        # times what bz2's takes, most of it ctypes.
        lock = self._decoder.lock  # replaced in a child after fork when it was busy
        if not (self._plain and max_length == -1 and type(data) is bytes and lock.acquire(False)):
            with lock:
                return self._decompress(data, max_length)
        started = False
        try:
            size = len(data)
            handle = self._decoder._handle
            if not size or not handle:
                return self._decompress(data, max_length)
            buffers = self._short
            buffers.input = data
            buffers.input_pos = 0
            buffers.input_size = size
            buffers.output_pos = 0
            started = True
            status = self._run_function(*self._short_arguments)
            if status == 0 and buffers.input_pos == size:  # OK, all the input taken
                produced = buffers.output_pos
                if self._holds_output and produced < SCRATCH:
                    # Without run_all: a second call tells whether more came.
                    status = self._run_function(*self._short_arguments)
                if status == 0 and buffers.output_pos == produced < SCRATCH:
                    return self._scratch_view[:produced].tobytes() if produced else b""
            return self._settle(data, buffers.input_pos, buffers.output_pos, status)
        except BaseException:
            if started:
                self._broken()
            raise
        finally:
            lock.release()

    def _broken(self) -> None:
        self._failure = _interrupted
        self._plain = False

    def _error(self) -> b.UnpackError:
        return _interrupted() if self._failure is _interrupted else b.error(self._failure)

    def _decompress(self, data: Data, max_length: int) -> bytes:
        if self.eof:
            raise EOFError("End of stream already reached")
        if self._failure is not None:
            raise self._error()
        if self._pending:
            data = self._pending + bytes(data)
            self._pending = b""
        limit = max_length if max_length is not None and max_length >= 0 else None
        if limit == 0:
            self._pending = bytes(data)
            self._plain = not self._pending and not self._more_output
            return b""
        input_address, input_size, flat, keep = b.readable(data)
        if input_size == 0 and not self._more_output:
            return b""  # a run call without input would count as idle
        try:
            output = b.Output(max(MIN_PIECE, 4 * input_size))
            consumed, outcome = _run(self._decoder, input_address, 0, input_size, output, limit)
            return self._outcome(flat, input_size, consumed, outcome, output)
        except BaseException:
            self._broken()
            raise
        finally:
            del keep

    def _settle(self, data: bytes, consumed: int, produced: int, status: int) -> bytes:
        """Goes on from the short road's first calls: produced bytes are in
        the scratch, consumed bytes of data were taken, status is the last
        call's."""
        first = self._scratch_view[:produced].tobytes()
        output = b.Output(max(MIN_PIECE, 4 * len(data)), first)
        if status == b.OK:
            consumed, outcome = _run(self._decoder, b.readable(data)[0], consumed, len(data), output)
        elif status == b.UNSUPPORTED_CHECK:
            b.warn_unsupported_check(stacklevel=4)
            consumed, outcome = _run(self._decoder, b.readable(data)[0], consumed, len(data), output)
        elif status == b.STREAM_END:
            outcome = _END
        else:
            outcome = status
        return self._outcome(data, len(data), consumed, outcome, output)

    def _outcome(self, flat: Any, input_size: int, consumed: int, outcome: Any,
                 output: b.Output) -> bytes:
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
        self._plain = not (self.eof or self._failure is not None or self._pending
                           or self._more_output)
        return output.result()


def _run(decoder: b.StreamDecoder, input_address: int, consumed: int, input_size: int,
         output: b.Output, limit: Optional[int] = None) -> Tuple[int, Any]:
    """Runs the decoder over input[consumed:input_size] into output (a
    b.Output), for at most limit bytes when limit is not None. Returns
    (consumed, outcome): outcome is _FULL when limit bytes came out (more
    may follow), _NEEDS_INPUT when a call with all input taken and room to
    spare moved nothing, _END at the end of the stream, and the status when
    decoding failed. Warns of an unsupported check and goes on."""
    while True:
        if limit is not None and output.size == limit:
            return consumed, _FULL
        most = CALL_OUTPUT if limit is None else min(CALL_OUTPUT, limit - output.size)
        address, room = output.room(most)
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


def decompress(data: Data, *, threads: Optional[int] = None,
               memory_budget: Optional[int] = None) -> bytes:
    """Decodes every stream of a whole .xz file held in memory (skipping the
    stream padding between and after them) and returns the bytes. Raises
    UnpackError (or a subclass) on anything but a complete, valid file:
    TruncatedError when the data ends inside a stream."""
    threads, memory_budget = b.check_settings(threads, memory_budget)
    decoder = b.StreamDecoder(threads, memory_budget)
    try:
        input_address, input_size, flat, keep = b.readable(data)
        output = b.Output(max(MIN_PIECE, 4 * input_size))
        consumed = 0
        with decoder.lock:
            decoder.finish()  # all the input is here
            while True:
                consumed, outcome = _run(decoder, input_address, consumed, input_size, output)
                if outcome is _NEEDS_INPUT:  # the input ends inside a stream
                    raise b.error(b.TRUNCATED, offset=output.size)
                if outcome is not _END:
                    raise b.error(outcome, offset=output.size)
                consumed = _skip_padding(flat, consumed, input_size)
                if consumed == input_size:
                    break
                decoder.reset()
                decoder.finish()
        del keep
        return output.result()
    finally:
        decoder.close()


def _skip_padding(data: Any, position: int, size: int) -> int:
    """Where the next stream starts after the stream padding at position
    (size when only padding follows). Raises for padding that is not a
    multiple of four bytes."""
    following = _first_not_zero(data, position, size)
    if (following - position) % 4:
        raise b.error(b.CORRUPT_DATA)
    return following


class StreamReader(io.RawIOBase):
    """The decoded bytes of a binary source that cannot seek, read in order.

    readinto() decodes straight into the caller's buffer. When decoding fails
    it first returns the bytes decoded before the failure, then reports the
    end of data with `failure` set: UnpackFile turns that into the exception
    (error()), so that io.BufferedReader, which drops what it gathered when
    its raw stream raises, never loses those bytes. A source that ends
    inside a stream fails as TRUNCATED.
    """

    def __init__(self, source: Any, threads: int = 0, memory_budget: int = 0,
                 name: Any = None) -> None:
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
        self.failure: Any = None
        self.name = name

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return False

    def tell(self) -> int:
        self._checkClosed()
        return self._position

    def error(self) -> b.UnpackError:
        """The exception for the failure that ended decoding."""
        if self.failure is _interrupted:
            failure = _interrupted()
            failure.filename = self.name
            return failure
        return b.error(self.failure, self.name, offset=self._position)

    def _refill(self) -> bool:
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
        if self._source_done:
            self._decoder.finish()
        return count > 0

    def _next_stream(self) -> bool:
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
                if self._source_done:
                    self._decoder.finish()
                return True

    def readinto(self, buffer: Any) -> int:
        with self._decoder.lock:
            self._checkClosed()
            address, length, keep = b.writable(buffer)
            produced = self._decode(address, length)
            del keep
            return produced

    def _decode(self, address: int, length: int) -> int:
        """Decodes up to length bytes (at most CALL_OUTPUT) to address; 0 at
        the end of the data or at a failure (after the bytes before it).
        Holds the decoder's lock."""
        if self._done or self.failure is not None:
            return 0
        produced = 0
        length = min(length, CALL_OUTPUT)
        try:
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
                elif status == b.NO_PROGRESS and self._source_done:
                    self.failure = b.TRUNCATED
                    break
                elif status != b.OK:
                    self.failure = status
                    break
        except BaseException:
            self.failure = _interrupted  # the decoder may have taken input we lost count of
            raise
        self._position += produced
        return produced

    def readall(self) -> bytes:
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

    def close(self) -> None:
        if not self.closed:
            self._decoder.close()
            self._input_keep = None
        super().close()
