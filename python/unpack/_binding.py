"""The one layer over the C interface of libunpack_decoder.so.0.

Everything that touches ctypes is here: loading the library, the records and
functions of unpack_decoder_c.h, small handle classes that own a decoder or a
reader from create to destroy, and the mapping of statuses to exceptions. The
rest of the package is plain Python on top of this file.

Calls through ctypes.CDLL release the interpreter lock for their whole
duration, so decoding on one thread never holds up the others. Memory crosses
as addresses of whole buffers (the caller's bytes, bytearray or memoryview),
never byte by byte. Each handle serialises its own calls with a lock, so that
close() can never free a decoder that another thread is inside of.
"""

import ctypes
import os
import _thread
import warnings
import weakref
from typing import Any, Callable, List, Optional, Tuple

LIBRARY_NAME = "libunpack_decoder.so.0"


def _load():
    # The copy laid out beside the package (build tree, pip install) wins;
    # otherwise the soname through the dynamic loader (Debian's package, or
    # LD_LIBRARY_PATH).
    beside = os.path.join(os.path.dirname(os.path.abspath(__file__)), LIBRARY_NAME)
    try:
        return ctypes.CDLL(beside if os.path.exists(beside) else LIBRARY_NAME)
    except OSError as error:
        raise ImportError(
            f"unpack needs the shared library {LIBRARY_NAME}: install the "
            f"libunpack-decoder0 package, or build the project (cmake --build build) "
            f"and use build/python ({error})") from error


lib = _load()

# Statuses (unpack_status). Their values never change.
OK = 0
STREAM_END = 1
UNSUPPORTED_CHECK = 2
OUT_OF_MEMORY = 3
MEMORY_LIMIT_EXCEEDED = 4
BAD_FORMAT = 5
UNSUPPORTED_OPTIONS = 6
CORRUPT_DATA = 7
NO_PROGRESS = 8
BAD_BUFFERS = 9
READ_ERROR = 10
TRUNCATED = 11
CANCELLED = 12
WRITE_ERROR = 13


class UnpackError(OSError):
    """A .xz file could not be decoded: an OSError, as the standard library's
    gzip.BadGzipFile is.

    strerror is the library's own text for the failure (the words the unpack
    program prints); status the library's status number; filename the file
    as it was given to open() or info() (its name attribute for a file
    object; None for bytes in memory); for a failure inside the decoded
    data, offset is the decoded offset at which the bytes stopped and block
    the number of the block there, from 1 as unpack-seek --list counts (None
    when the decoder cannot tell, as in a stream read in order). str() gives
    the text, the file and the place."""

    def __init__(self, message: str = "", status: Optional[int] = None,
                 filename: Any = None, *, block: Optional[int] = None,
                 offset: Optional[int] = None) -> None:
        super().__init__(message)
        self.strerror = message
        self.status = status
        self.filename = filename
        self.block = block
        self.offset = offset

    def __str__(self) -> str:
        text = str(self.strerror)
        if self.filename is not None:
            text += f": {self.filename!r}"
        where = []
        if self.block is not None:
            where.append(f"block {self.block}")
        if self.offset is not None:
            where.append(f"decoded offset {self.offset}")
        return text + (f" ({', '.join(where)})" if where else "")

    def __reduce__(self) -> Any:
        # Through pickle (Dask workers send exceptions to the client) with
        # every field.
        return type(self), (self.strerror, self.status, self.filename), self.__dict__


class CorruptDataError(UnpackError):
    """The data is damaged: a check or CRC mismatch, sizes that disagree with
    the headers or the index, broken compressed data, stream padding that
    is not a multiple of four bytes."""


class TruncatedError(CorruptDataError, EOFError):
    """The input ends inside a stream (a cut file, a partial download): an
    EOFError too, as the standard library's decompressors raise for it."""


class UnsupportedOptionsError(UnpackError):
    """A header uses a feature this decoder does not support."""


class NotXzFileError(UnpackError):
    """The input does not begin with the .xz magic bytes."""


class MemoryLimitError(UnpackError):
    """A block asks for a dictionary larger than the limit."""


class OutOfMemoryError(UnpackError, MemoryError):
    """Memory for a dictionary or a decoder could not be allocated."""


class ReadError(UnpackError):
    """Reading the compressed file failed, or it is shorter than its index
    says (it changed while open)."""


class WriteError(UnpackError):
    """A file the library writes (a checkpoint index) could not be written,
    or put in its place."""


class CancelledError(UnpackError):
    """A long operation (building a checkpoint index) stopped because its
    progress callback asked it to."""


class UnsupportedCheckWarning(UserWarning):
    """A stream's check type is none of None, CRC32, CRC64: its data is
    decoded without verification."""


class CheckpointWarning(UserWarning):
    """The checkpoint index beside a file (FILE.ckpt) is not used: it does
    not match the file (another file's index, or this one's before it
    changed), it is damaged, or decoding from it failed in some blocks
    (which are then read without it). The bytes read are right either way."""


# The package's public names, as tracebacks and repr() show them.
for _class in (UnpackError, CorruptDataError, TruncatedError, UnsupportedOptionsError,
               NotXzFileError, MemoryLimitError, OutOfMemoryError, ReadError, WriteError,
               CancelledError, UnsupportedCheckWarning, CheckpointWarning):
    _class.__module__ = "unpack"
del _class

_CLASSES = {
    OUT_OF_MEMORY: OutOfMemoryError,
    MEMORY_LIMIT_EXCEEDED: MemoryLimitError,
    BAD_FORMAT: NotXzFileError,
    UNSUPPORTED_OPTIONS: UnsupportedOptionsError,
    CORRUPT_DATA: CorruptDataError,
    NO_PROGRESS: TruncatedError,
    READ_ERROR: ReadError,
    TRUNCATED: TruncatedError,
    CANCELLED: CancelledError,
    WRITE_ERROR: WriteError,
}


def _declare(name, restype, *argtypes):
    function = getattr(lib, name)
    function.restype = restype
    function.argtypes = list(argtypes)
    return function


def _has(name):
    try:
        getattr(lib, name)
        return True
    except AttributeError:
        return False


_declare("unpack_status_string", ctypes.c_char_p, ctypes.c_uint32)
_declare("unpack_check_name", ctypes.c_char_p, ctypes.c_uint32)
_declare("unpack_filter_name", ctypes.c_char_p, ctypes.c_uint64)
_declare("unpack_version", ctypes.c_char_p)
_declare("unpack_version_number", ctypes.c_uint32)


def check_name(check_id: int) -> str:
    """The library's name of a check type ("CRC64", "SHA-256", "Unknown-2"...)."""
    return lib.unpack_check_name(check_id).decode("ascii")


def filter_name(filter_id: int) -> str:
    """The library's name of a Filter ID ("LZMA2", "x86", ...; "Unknown")."""
    return lib.unpack_filter_name(filter_id).decode("ascii")


def library_version() -> Tuple[str, Tuple[int, int, int]]:
    """The loaded library's version: ("MAJOR.MINOR.PATCH", (major, minor, patch))."""
    number = lib.unpack_version_number()
    return (lib.unpack_version().decode("ascii"),
            (number // 10000, number // 100 % 100, number % 100))


def message(status: int) -> str:
    """The library's own words for a status (those the unpack program prints)."""
    # The package always offers output room, so NoProgress means input that
    # ended before its stream did.
    if status == NO_PROGRESS:
        status = TRUNCATED
    return lib.unpack_status_string(status).decode("utf-8", "replace")


def error(status: int, filename: Any = None, *, block: Optional[int] = None,
          offset: Optional[int] = None) -> UnpackError:
    """The exception for a failure status."""
    return _CLASSES.get(status, UnpackError)(message(status), status, filename,
                                             block=block, offset=offset)


def warn_unsupported_check(stacklevel: int = 3) -> None:
    warnings.warn(message(UNSUPPORTED_CHECK), UnsupportedCheckWarning, stacklevel=stacklevel)


# ---------------------------------------------------------------------------
# Records of unpack_decoder_c.h. Pointers are declared as c_void_p so that
# addresses are set as plain integers; the input as c_char_p, which takes a
# bytes object too (the record then keeps it alive).

class Buffers(ctypes.Structure):
    _fields_ = [
        ("input", ctypes.c_char_p),
        ("input_pos", ctypes.c_size_t),
        ("input_size", ctypes.c_size_t),
        ("output", ctypes.c_void_p),
        ("output_pos", ctypes.c_size_t),
        ("output_size", ctypes.c_size_t),
    ]


PEEK_FUNCTION = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_uint64,
                                 ctypes.POINTER(ctypes.c_uint8))


class ParallelOptions(ctypes.Structure):
    _fields_ = [
        ("threads", ctypes.c_uint32),
        ("memory_budget", ctypes.c_uint64),
        ("dictionary_cap", ctypes.c_uint32),
        ("peek_input", PEEK_FUNCTION),
        ("peek_context", ctypes.c_void_p),
    ]


_declare("unpack_decoder_create", ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint32)
_declare("unpack_decoder_destroy", None, ctypes.c_void_p)
_declare("unpack_decoder_reset", None, ctypes.c_void_p)
# Run calls take the record's address as a plain integer: the cheapest
# argument ctypes converts.
_declare("unpack_decoder_run", ctypes.c_uint32, ctypes.c_void_p, ctypes.c_void_p)
_declare("unpack_decoder_create_flags", ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint32,
         ctypes.c_uint32)
_declare("unpack_decoder_finish", None, ctypes.c_void_p)

# Creation flags: every stream decoder of the package verifies SHA-256
# checks as it does CRC32 and CRC64.
FLAG_VERIFY_SHA256 = 2

HAVE_PARALLEL = _has("unpack_parallel_create")
if HAVE_PARALLEL:
    _declare("unpack_available_cpus", ctypes.c_uint32)
    _declare("unpack_default_memory_budget", ctypes.c_uint64, ctypes.c_uint32)
    _declare("unpack_parallel_create", ctypes.c_void_p, ctypes.POINTER(ParallelOptions))
    _declare("unpack_parallel_destroy", None, ctypes.c_void_p)
    _declare("unpack_parallel_reset", None, ctypes.c_void_p)
    _declare("unpack_parallel_run", ctypes.c_uint32, ctypes.c_void_p, ctypes.c_void_p)
    _declare("unpack_parallel_threads", ctypes.c_uint32, ctypes.c_void_p)
    _declare("unpack_parallel_finish", None, ctypes.c_void_p)
    _declare("unpack_parallel_create_flags", ctypes.c_void_p, ctypes.POINTER(ParallelOptions),
             ctypes.c_uint32)
HAVE_RUN_ALL = _has("unpack_parallel_run_all")
if HAVE_RUN_ALL:
    _declare("unpack_parallel_run_all", ctypes.c_uint32, ctypes.c_void_p, ctypes.c_void_p)

DEFAULT_DICTIONARY_CAP = 64 << 20
_UNPACK_DYNAMIC = 2


def available_cpus():
    """CPUs in this thread's affinity mask."""
    if HAVE_PARALLEL:
        return lib.unpack_available_cpus()
    return len(os.sched_getaffinity(0))


# ---------------------------------------------------------------------------
# Addresses of Python buffers. Each returns the address and an object to keep
# alive (and exported, so that a bytearray cannot be resized) while the C
# side may use the address.

addressof = ctypes.addressof


def _flat(view: memoryview) -> memoryview:
    return view if view.ndim == 1 and view.format == "B" else view.cast("B")


def flat_view(data: Any) -> memoryview:
    """A bytes-like object as a flat memoryview of its bytes."""
    return _flat(memoryview(data))


def readable(data):
    """(address, size, flat, keep) of a bytes-like object: flat is its bytes
    as bytes or a flat memoryview (for searching), keep what must stay alive
    while the address is in use. No copy for bytes and for writable buffers
    (bytearray, writable memoryview, mmap); other read-only buffers are
    copied once."""
    if not isinstance(data, bytes):
        view = memoryview(data)
        if not view.readonly and view.c_contiguous:
            flat = _flat(view)
            address, size, keep = writable(flat)
            return address, size, flat, keep
        data = view.tobytes()
    address = ctypes.cast(ctypes.c_char_p(data), ctypes.c_void_p).value if data else 0
    return address, len(data), data, data


def writable(buffer):
    """(address, size, keep) of a writable, contiguous buffer; keep holds it
    exported (a bytearray cannot be resized meanwhile) until dropped."""
    view = _flat(memoryview(buffer))
    size = view.nbytes
    if size == 0:
        return 0, 0, None
    array = (ctypes.c_char * size).from_buffer(view)
    return ctypes.addressof(array), size, array


# New bytes objects written in place: the decoded bytes of a whole read go
# straight into the bytes object that is returned, with no copy.
_new_bytes = ctypes.pythonapi.PyBytes_FromStringAndSize
_new_bytes.restype = ctypes.py_object
_new_bytes.argtypes = [ctypes.c_void_p, ctypes.c_ssize_t]
_bytes_address = ctypes.pythonapi.PyBytes_AsString
_bytes_address.restype = ctypes.c_void_p
_bytes_address.argtypes = [ctypes.py_object]
try:
    _madvise = ctypes.CDLL(None).madvise
    _madvise.restype = ctypes.c_int
    _madvise.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
except AttributeError:
    _madvise = None
_MADV_HUGEPAGE = 14
_HUGE_PAGE = 2 << 20


def new_bytes(size):
    """(a new bytes object of size bytes, the address of its contents). The
    contents are not set: the caller writes all of them (or copies out the
    part it wrote) before anyone else sees the object. Large ones are
    offered transparent huge pages before their first write, as the library
    does for its dictionaries: the first write to fresh memory otherwise
    costs a page fault every 4 KiB, which can take longer than decoding."""
    data = _new_bytes(None, size)
    address = _bytes_address(data)
    if size >= 4 * _HUGE_PAGE and _madvise is not None:
        start = (address + _HUGE_PAGE - 1) & ~(_HUGE_PAGE - 1)
        end = (address + size) & ~(_HUGE_PAGE - 1)
        _madvise(start, end - start, _MADV_HUGEPAGE)  # a hint: its failure changes nothing
    return data, address


def prefix(data, address, size):
    """The first size bytes of a bytes object from new_bytes, as bytes."""
    if size == len(data):
        return data
    if size < _HUGE_PAGE:
        return ctypes.string_at(address, size)
    result, target = new_bytes(size)
    ctypes.memmove(target, address, size)
    return result


class Output:
    """Decoded bytes of unknown total size, gathered in pieces (new bytes
    objects, each twice as large as the one before, up to 64 MiB) and joined
    once at the end."""

    LARGEST_PIECE = 64 << 20

    def __init__(self, first_piece: int, seed: bytes = b"") -> None:
        """seed: bytes that come first (already decoded)."""
        self._next = max(first_piece, 1)
        self._pieces: List[Tuple[bytes, int, int]] = []  # (bytes, address, bytes written)
        self.size = len(seed)
        if seed:
            self._pieces.append((seed, _bytes_address(seed), len(seed)))

    def room(self, most: Optional[int] = None) -> Tuple[int, int]:
        """(address, length) of free room for at most `most` bytes (all of
        the current piece when most is None); a new piece when it is full."""
        if not self._pieces or self._pieces[-1][2] == len(self._pieces[-1][0]):
            length = self._next if most is None else min(self._next, most)
            self._next = min(2 * self._next, self.LARGEST_PIECE)
            self._pieces.append((*new_bytes(length), 0))
        data, address, used = self._pieces[-1]
        free = len(data) - used
        return address + used, free if most is None else min(free, most)

    def advance(self, count: int) -> None:
        data, address, used = self._pieces[-1]
        self._pieces[-1] = (data, address, used + count)
        self.size += count

    def result(self) -> bytes:
        pieces = [p for p in self._pieces if p[2]]
        if len(pieces) == 1:
            return prefix(*pieces[0])
        result, target = new_bytes(self.size)
        for data, address, used in pieces:
            ctypes.memmove(target, address, used)
            target += used
        return result


def _settings(value, name):
    """A threads or memory_budget argument as the C records take it (0: the
    default)."""
    if value is None:
        return 0
    if isinstance(value, bool) or not isinstance(value, int) or value < 1:
        raise ValueError(f"{name} must be a positive integer or None, not {value!r}")
    return value


def check_settings(threads, memory_budget):
    threads = _settings(threads, "threads")
    if threads > 0xFFFFFFFF:
        raise ValueError(f"threads must be at most {0xFFFFFFFF}, not {threads}")
    memory_budget = _settings(memory_budget, "memory_budget")
    if memory_budget > 0xFFFFFFFFFFFFFFFF:
        raise ValueError("memory_budget is too large")
    return threads, memory_budget


class _Handle:
    """Owns one C object from create to destroy; `lock` serialises the calls
    into it, and close() takes it, so a C call never outlives its object.

    fork(): the library's worker pools know that a child has none of their
    threads, and its decoders and readers go on there on the caller's
    thread. What Python adds: no call may be half-way through when the
    process forks (a child would inherit a lock that nobody releases and a
    C object in mid-call), so every live handle's lock is taken before the
    fork and released on both sides after it. A handle whose lock another
    thread held for longer than FORK_WAIT seconds (a long read) cannot be
    used in the child: its calls raise at once."""

    FORK_WAIT = 10.0

    def __init__(self, handle: int, destroy: Callable[[int], None]) -> None:
        self._handle = handle
        self._destroy = destroy
        self.lock = _thread.allocate_lock()
        self._busy_at_fork = False
        _LIVE.add(self)

    def live(self) -> int:
        if not self._handle:
            if self._busy_at_fork:
                raise UnpackError("The decoder was in use by another thread when the process "
                                  "forked: open the file again in this process")
            raise ValueError("I/O operation on closed file")
        return self._handle

    @property
    def closed(self) -> bool:
        return not self._handle

    def close(self) -> None:
        with self.lock:
            handle, self._handle = self._handle, None
            if handle:
                self._destroy(handle)

    def __del__(self) -> None:
        # Nobody else holds a reference, so nobody holds the lock.
        handle = getattr(self, "_handle", None)
        if handle:
            self._handle = None
            self._destroy(handle)


_LIVE: "weakref.WeakSet[_Handle]" = weakref.WeakSet()
_HELD_AT_FORK: List[_Handle] = []


def _before_fork() -> None:
    for handle in list(_LIVE):
        if handle.lock.acquire(True, _Handle.FORK_WAIT):
            _HELD_AT_FORK.append(handle)


def _after_fork_in_parent() -> None:
    for handle in _HELD_AT_FORK:
        handle.lock.release()
    _HELD_AT_FORK.clear()


def _after_fork_in_child() -> None:
    # The locks taken before the fork are this thread's: released as in the
    # parent. A handle caught in mid-call is never called, nor destroyed,
    # here: its lock is replaced and its calls raise.
    held = set(map(id, _HELD_AT_FORK))
    for handle in _HELD_AT_FORK:
        handle.lock.release()
    _HELD_AT_FORK.clear()
    for handle in list(_LIVE):
        if id(handle) not in held:
            handle.lock = _thread.allocate_lock()
            handle._handle, handle._busy_at_fork = None, True


if hasattr(os, "register_at_fork"):
    os.register_at_fork(before=_before_fork, after_in_parent=_after_fork_in_parent,
                        after_in_child=_after_fork_in_child)


class StreamDecoder(_Handle):
    """One .xz stream at a time, in pieces, through the block-parallel
    decoder (or the serial one when the library was built without its
    parallel layer). Callers hold `lock` around run and reset.

    `buffers` is the record every run call is given; between calls it holds
    the last call's positions. `run_all_function`, for callers that want
    every byte the input given yields in one call across the language
    boundary: unpack_parallel_run_all (unpack_decoder_run for the serial
    decoder, which holds nothing back), or None when the library is too old
    to have it."""

    def __init__(self, threads: int = 0, memory_budget: int = 0) -> None:
        if HAVE_PARALLEL:
            options = ParallelOptions(threads, memory_budget, 0)
            handle = lib.unpack_parallel_create_flags(ctypes.byref(options), FLAG_VERIFY_SHA256)
            self.run_function, self._reset = lib.unpack_parallel_run, lib.unpack_parallel_reset
            self._finish = lib.unpack_parallel_finish
            self.run_all_function = lib.unpack_parallel_run_all if HAVE_RUN_ALL else None
            destroy = lib.unpack_parallel_destroy
        else:
            handle = lib.unpack_decoder_create_flags(_UNPACK_DYNAMIC, DEFAULT_DICTIONARY_CAP,
                                                     FLAG_VERIFY_SHA256)
            self.run_function, self._reset = lib.unpack_decoder_run, lib.unpack_decoder_reset
            self._finish = lib.unpack_decoder_finish
            self.run_all_function = lib.unpack_decoder_run
            destroy = lib.unpack_decoder_destroy
        if not handle:
            raise error(OUT_OF_MEMORY)
        super().__init__(handle, destroy)
        self.buffers = Buffers()
        self.buffers_address = ctypes.addressof(self.buffers)

    def raw_run_all(self) -> Callable[..., int]:
        """run_all_function (or run_function) as a function object of its
        own without argument types: a call with ready-made ctypes arguments,
        c_void_p(handle) and byref(buffers), skips their conversion."""
        function = self.run_all_function or self.run_function
        raw = lib[function.__name__]  # a new function object, not the declared one
        raw.restype = ctypes.c_uint32
        return raw

    def run(self, input_address: int, input_pos: int, input_size: int, output_address: int,
            output_pos: int, output_size: int) -> Tuple[int, int, int]:
        """One run call; returns (status, input_pos, output_pos)."""
        b = self.buffers
        b.input, b.input_pos, b.input_size = input_address, input_pos, input_size
        b.output, b.output_pos, b.output_size = output_address, output_pos, output_size
        status = self.run_function(self.live(), self.buffers_address)
        return status, b.input_pos, b.output_pos

    def reset(self) -> None:
        """To the start of a stream; forgets finish()."""
        self._reset(self.live())

    def finish(self) -> None:
        """The input given from now on is all there is: a stream that it
        leaves unfinished fails as TRUNCATED."""
        self._finish(self.live())


# ---------------------------------------------------------------------------
# The random-access reader (unpack_seek_*), when the library has it.

READ_AT_FUNCTION = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_uint64,
                                    ctypes.c_void_p, ctypes.c_size_t)


class SeekOptions(ctypes.Structure):
    _fields_ = [
        ("threads", ctypes.c_uint32),
        ("memory_budget", ctypes.c_uint64),
        ("dictionary_cap", ctypes.c_uint32),
    ]


class SeekStream(ctypes.Structure):
    _fields_ = [
        ("compressed_offset", ctypes.c_uint64),
        ("compressed_size", ctypes.c_uint64),
        ("uncompressed_offset", ctypes.c_uint64),
        ("uncompressed_size", ctypes.c_uint64),
        ("padding", ctypes.c_uint64),
        ("first_block", ctypes.c_uint64),
        ("block_count", ctypes.c_uint64),
        ("check", ctypes.c_uint32),
    ]


class SeekBlock(ctypes.Structure):
    _fields_ = [
        ("compressed_offset", ctypes.c_uint64),
        ("uncompressed_offset", ctypes.c_uint64),
        ("unpadded_size", ctypes.c_uint64),
        ("uncompressed_size", ctypes.c_uint64),
        ("stream", ctypes.c_uint64),
    ]


class SeekBlockHeader(ctypes.Structure):
    _fields_ = [
        ("header_size", ctypes.c_uint32),
        ("filter_count", ctypes.c_uint32),
        ("filters", ctypes.c_uint64 * 2),
        ("dictionary_size", ctypes.c_uint32),
        ("compressed_size", ctypes.c_uint64),
        ("uncompressed_size", ctypes.c_uint64),
    ]


class SeekCheckpoint(ctypes.Structure):
    _fields_ = [
        ("block", ctypes.c_uint64),
        ("uncompressed_offset", ctypes.c_uint64),
        ("compressed_offset", ctypes.c_uint64),
        ("index_bytes", ctypes.c_uint64),
    ]


class CheckpointOptions(ctypes.Structure):
    _fields_ = [
        ("budget_percent", ctypes.c_double),
        ("every", ctypes.c_uint64),
        ("dictionary_cap", ctypes.c_uint32),
    ]


class CheckpointReport(ctypes.Structure):
    _fields_ = [(name, ctypes.c_uint64) for name in (
        "index_size", "xz_size", "decoded_size", "checkpoints", "blocks", "blocks_with_checkpoints",
        "largest_stretch", "history_bytes")]


CHECKPOINT_PROGRESS_FUNCTION = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_uint64,
                                                ctypes.c_uint64)

# What unpack_seek_use_checkpoints makes of an index (UNPACK_CHECKPOINTS_*).
CHECKPOINTS_USED = 0
CHECKPOINT_PROBLEMS = {
    1: "not a checkpoint index",
    2: "a checkpoint index of a later format version",
    3: "a damaged checkpoint index",
    4: "does not match the file (another file's index, or this one's before it changed)",
    5: "Cannot allocate memory",
    6: "cannot be read",
}

HAVE_CHECKPOINTS = _has("unpack_seek_use_checkpoints")
if HAVE_CHECKPOINTS:
    _declare("unpack_seek_use_checkpoints", ctypes.c_uint32, ctypes.c_void_p, ctypes.c_char_p,
             ctypes.c_size_t)
    _declare("unpack_seek_use_checkpoint_file", ctypes.c_uint32, ctypes.c_void_p, ctypes.c_char_p)
    _declare("unpack_seek_checkpoint_count", ctypes.c_uint64, ctypes.c_void_p)
    _declare("unpack_seek_checkpoint_index_size", ctypes.c_uint64, ctypes.c_void_p)
    _declare("unpack_seek_checkpoints_set_aside", ctypes.c_uint64, ctypes.c_void_p)
    _declare("unpack_seek_checkpoint_info", ctypes.c_uint32, ctypes.c_void_p, ctypes.c_uint64,
             ctypes.POINTER(SeekCheckpoint))
    _declare("unpack_checkpoint_build_file", ctypes.c_uint32, ctypes.c_char_p, ctypes.c_char_p,
             ctypes.POINTER(CheckpointOptions), CHECKPOINT_PROGRESS_FUNCTION, ctypes.c_void_p,
             ctypes.POINTER(CheckpointReport))

HAVE_SEEK = _has("unpack_seek_open_fd")
if HAVE_SEEK:
    _reader_p = ctypes.c_void_p
    _declare("unpack_seek_open", ctypes.c_uint32, READ_AT_FUNCTION, ctypes.c_void_p,
             ctypes.c_uint64, ctypes.POINTER(SeekOptions), ctypes.POINTER(_reader_p))
    _declare("unpack_seek_open_fd", ctypes.c_uint32, ctypes.c_int,
             ctypes.POINTER(SeekOptions), ctypes.POINTER(_reader_p))
    _declare("unpack_seek_close", None, _reader_p)
    _declare("unpack_seek_memory_budget", ctypes.c_uint64, _reader_p)
    _declare("unpack_seek_size", ctypes.c_uint64, _reader_p)
    _declare("unpack_seek_stream_count", ctypes.c_uint64, _reader_p)
    _declare("unpack_seek_block_count", ctypes.c_uint64, _reader_p)
    _declare("unpack_seek_stream_info", ctypes.c_uint32, _reader_p, ctypes.c_uint64,
             ctypes.POINTER(SeekStream))
    _declare("unpack_seek_block_info", ctypes.c_uint32, _reader_p, ctypes.c_uint64,
             ctypes.POINTER(SeekBlock))
    _declare("unpack_seek_block_header_info", ctypes.c_uint32, _reader_p, ctypes.c_uint64,
             ctypes.POINTER(SeekBlockHeader))
    _declare("unpack_seek_read", ctypes.c_uint32, _reader_p, ctypes.c_uint64, ctypes.c_void_p,
             ctypes.c_size_t, ctypes.POINTER(ctypes.c_size_t))


class _FileHandle(_Handle):
    """A library object that reads one file: through a descriptor (read with
    pread inside the library, the interpreter lock released throughout), or
    through read_at(offset, view), a Python function that fills the
    memoryview with the file's bytes at offset (for file objects without a
    usable descriptor). The descriptor must stay open until close(). It is
    made by open_fd over fd, else by open_read_at over the callback, and
    given back by close_function."""

    def __init__(self, open_fd: Any, open_read_at: Any, close_function: Callable[[int], None],
                 fd: Optional[int], read_at: Optional[Callable[[int, memoryview], None]],
                 file_size: int, threads: int, memory_budget: int) -> None:
        self._read_at = read_at
        self._read_failure = None
        # Kept for the object's life: the library calls it during reads.
        self._callback = READ_AT_FUNCTION(self._call_read_at) if fd is None else None
        options = SeekOptions(threads, memory_budget, 0)
        handle = ctypes.c_void_p()
        if fd is not None:
            status = open_fd(fd, ctypes.byref(options), ctypes.byref(handle))
        else:
            status = open_read_at(self._callback, None, file_size, ctypes.byref(options),
                                  ctypes.byref(handle))
        if status != OK:
            raise self.failure(status)
        super().__init__(handle.value, close_function)

    def _call_read_at(self, context: Any, offset: int, buffer: int, length: int) -> int:
        # Runs on the thread inside a library call; an exception cannot cross
        # the C frames, so it is kept and raised when the call returns.
        try:
            if length:
                self._read_at(offset, memoryview((ctypes.c_char * length).from_address(buffer)).cast("B"))
            return 0
        except BaseException as failure:  # noqa: B902 - re-raised after the C call
            self._read_failure = failure
            return 1

    def failure(self, status: int, filename: Any = None, **where: Optional[int]) -> UnpackError:
        """The exception for a failure status; a failed read_at is its cause."""
        exception = error(status, filename, **where)
        cause, self._read_failure = self._read_failure, None
        if cause is not None and not isinstance(cause, Exception):
            raise cause  # KeyboardInterrupt and the like, as they were
        exception.__cause__ = cause
        return exception


class SeekHandle(_FileHandle):
    """The random-access reader over one file (_FileHandle says how it reads
    it). Callers hold `lock` around every call."""

    def __init__(self, fd: Optional[int] = None,
                 read_at: Optional[Callable[[int, memoryview], None]] = None,
                 file_size: int = 0, threads: int = 0, memory_budget: int = 0) -> None:
        if not HAVE_SEEK:
            raise NotImplementedError("this libunpack_decoder has no random-access reader")
        super().__init__(lib.unpack_seek_open_fd, lib.unpack_seek_open, lib.unpack_seek_close, fd,
                         read_at, file_size, threads, memory_budget)
        handle = self._handle
        self.threads = threads or available_cpus()  # decoding threads, at most
        # The budget in force: the one given, or the one the library chose
        # from the file's largest block (room for every worker to decode
        # one ahead of a sequential read, within its ceiling).
        self.memory_budget = lib.unpack_seek_memory_budget(handle)
        self.size = lib.unpack_seek_size(handle)
        self.stream_count = lib.unpack_seek_stream_count(handle)
        self.block_count = lib.unpack_seek_block_count(handle)
        self._done = ctypes.c_size_t()

    def read(self, offset: int, address: int, length: int) -> Tuple[int, int]:
        """Decoded bytes [offset, offset + length) into the memory at address;
        returns (status, bytes written)."""
        status = lib.unpack_seek_read(self.live(), offset, address, length, ctypes.byref(self._done))
        return status, self._done.value

    def stream(self, index: int) -> SeekStream:
        out = SeekStream()
        lib.unpack_seek_stream_info(self.live(), index, ctypes.byref(out))
        return out

    def block(self, index: int) -> SeekBlock:
        out = SeekBlock()
        lib.unpack_seek_block_info(self.live(), index, ctypes.byref(out))
        return out

    def use_checkpoints(self, index: Any) -> int:
        """Puts a checkpoint index to use: a path, or its bytes. Returns
        CHECKPOINTS_USED, or a key of CHECKPOINT_PROBLEMS."""
        if not HAVE_CHECKPOINTS:
            raise NotImplementedError("this libunpack_decoder has no checkpoint indexes")
        if isinstance(index, (str, os.PathLike)):
            return lib.unpack_seek_use_checkpoint_file(self.live(), os.fsencode(index))
        data = bytes(index)
        return lib.unpack_seek_use_checkpoints(self.live(), data, len(data))

    def checkpoints(self) -> List[SeekCheckpoint]:
        """The checkpoints of the index in use (none without one)."""
        if not HAVE_CHECKPOINTS:
            return []
        out = []
        for number in range(lib.unpack_seek_checkpoint_count(self.live())):
            c = SeekCheckpoint()
            lib.unpack_seek_checkpoint_info(self.live(), number, ctypes.byref(c))
            out.append(c)
        return out

    def checkpoint_index_size(self) -> int:
        return lib.unpack_seek_checkpoint_index_size(self.live()) if HAVE_CHECKPOINTS else 0

    def checkpoints_set_aside(self) -> int:
        return lib.unpack_seek_checkpoints_set_aside(self.live()) if HAVE_CHECKPOINTS else 0

    def block_header(self, index: int) -> SeekBlockHeader:
        out = SeekBlockHeader()
        status = lib.unpack_seek_block_header_info(self.live(), index, ctypes.byref(out))
        if status != OK:
            raise self.failure(status)
        return out


# ---------------------------------------------------------------------------
# Salvage (unpack_salvage_*): everything of a damaged file that decodes and
# verifies, read in order, and the list of damaged ranges.

class SalvageDamage(ctypes.Structure):
    _fields_ = [
        ("uncompressed_offset", ctypes.c_uint64),
        ("uncompressed_size", ctypes.c_uint64),
        ("compressed_offset", ctypes.c_uint64),
        ("compressed_size", ctypes.c_uint64),
        ("status", ctypes.c_uint32),
        ("size_known", ctypes.c_uint32),
    ]


HAVE_SALVAGE = HAVE_SEEK and _has("unpack_salvage_open_fd")
if HAVE_SALVAGE:
    _salvager_p = ctypes.c_void_p
    _declare("unpack_salvage_open", ctypes.c_uint32, READ_AT_FUNCTION, ctypes.c_void_p,
             ctypes.c_uint64, ctypes.POINTER(SeekOptions), ctypes.POINTER(_salvager_p))
    _declare("unpack_salvage_open_fd", ctypes.c_uint32, ctypes.c_int,
             ctypes.POINTER(SeekOptions), ctypes.POINTER(_salvager_p))
    _declare("unpack_salvage_close", None, _salvager_p)
    _declare("unpack_salvage_index_status", ctypes.c_uint32, _salvager_p)
    _declare("unpack_salvage_read", ctypes.c_uint32, _salvager_p, ctypes.c_void_p,
             ctypes.c_size_t, ctypes.POINTER(ctypes.c_size_t))
    _declare("unpack_salvage_damage_count", ctypes.c_uint64, _salvager_p)
    _declare("unpack_salvage_damage_info", ctypes.c_uint32, _salvager_p, ctypes.c_uint64,
             ctypes.POINTER(SalvageDamage))


class SalvageHandle(_FileHandle):
    """The salvager of one file (_FileHandle says how it reads it). Callers
    hold `lock` around every call."""

    def __init__(self, fd: Optional[int] = None,
                 read_at: Optional[Callable[[int, memoryview], None]] = None,
                 file_size: int = 0, threads: int = 0, memory_budget: int = 0) -> None:
        if not HAVE_SALVAGE:
            raise NotImplementedError("this libunpack_decoder has no salvage")
        super().__init__(lib.unpack_salvage_open_fd, lib.unpack_salvage_open, lib.unpack_salvage_close,
                         fd, read_at, file_size, threads, memory_budget)
        # OK when the Indexes placed the blocks; else why they could not.
        self.index_status = lib.unpack_salvage_index_status(self._handle)
        self._done = ctypes.c_size_t()

    def read(self, address: int, length: int) -> Tuple[int, int]:
        """The next salvaged bytes into the memory at address; returns
        (status, bytes written): fewer than length only at the end."""
        status = lib.unpack_salvage_read(self.live(), address, length, ctypes.byref(self._done))
        return status, self._done.value

    def damage(self) -> List[SalvageDamage]:
        """The damaged ranges found so far, in file order."""
        handle = self.live()
        ranges = []
        for index in range(lib.unpack_salvage_damage_count(handle)):
            out = SalvageDamage()
            lib.unpack_salvage_damage_info(handle, index, ctypes.byref(out))
            ranges.append(out)
        return ranges
