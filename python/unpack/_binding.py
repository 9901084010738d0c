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



class UnpackError(Exception):
    """A .xz file could not be decoded. `status` is the library's status
    number; the message is the library's own text for it."""

    def __init__(self, message, status=None):
        super().__init__(message)
        self.status = status


class CorruptDataError(UnpackError):
    """The data is damaged or cut short: a check or CRC mismatch, sizes that
    disagree with the headers or the index, broken compressed data, stream
    padding that is not a multiple of four bytes, or input that ends before
    the stream does."""


class UnsupportedOptionsError(UnpackError):
    """A header uses a feature this decoder does not support."""


class NotXzFileError(UnpackError):
    """The input does not begin with the .xz magic bytes."""


class MemoryLimitError(UnpackError):
    """A block asks for a dictionary larger than the limit."""


class OutOfMemoryError(UnpackError, MemoryError):
    """Memory for a dictionary or a decoder could not be allocated."""


class ReadError(UnpackError, OSError):
    """Reading the compressed file failed, or it is shorter than its index
    says (it changed while open)."""


class UnsupportedCheckWarning(UserWarning):
    """A stream's check type is none of None, CRC32, CRC64: its data is
    decoded without verification."""


_CLASSES = {
    OUT_OF_MEMORY: OutOfMemoryError,
    MEMORY_LIMIT_EXCEEDED: MemoryLimitError,
    BAD_FORMAT: NotXzFileError,
    UNSUPPORTED_OPTIONS: UnsupportedOptionsError,
    CORRUPT_DATA: CorruptDataError,
    NO_PROGRESS: CorruptDataError,
    READ_ERROR: ReadError,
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


def message(status):
    """The library's own words for a status (those the unpack program prints)."""
    # The package always offers output room, so NoProgress means input that
    # ended before its stream did: "File is corrupt", as unpack says.
    if status == NO_PROGRESS:
        status = CORRUPT_DATA
    return lib.unpack_status_string(status).decode("utf-8", "replace")


def error(status):
    """The exception for a failure status."""
    return _CLASSES.get(status, UnpackError)(message(status), status)


def warn_unsupported_check(stacklevel=3):
    warnings.warn(message(UNSUPPORTED_CHECK), UnsupportedCheckWarning, stacklevel=stacklevel)


# ---------------------------------------------------------------------------
# Records of unpack_decoder_c.h. Pointers are declared as c_void_p so that
# addresses are set as plain integers.

class Buffers(ctypes.Structure):
    _fields_ = [
        ("input", ctypes.c_void_p),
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
_declare("unpack_decoder_run", ctypes.c_uint32, ctypes.c_void_p, ctypes.POINTER(Buffers))

HAVE_PARALLEL = _has("unpack_parallel_create")
if HAVE_PARALLEL:
    _declare("unpack_available_cpus", ctypes.c_uint32)
    _declare("unpack_default_memory_budget", ctypes.c_uint64, ctypes.c_uint32)
    _declare("unpack_parallel_create", ctypes.c_void_p, ctypes.POINTER(ParallelOptions))
    _declare("unpack_parallel_destroy", None, ctypes.c_void_p)
    _declare("unpack_parallel_reset", None, ctypes.c_void_p)
    _declare("unpack_parallel_run", ctypes.c_uint32, ctypes.c_void_p, ctypes.POINTER(Buffers))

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

def _flat(view):
    return view if view.ndim == 1 and view.format == "B" else view.cast("B")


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

    def __init__(self, first_piece):
        self._next = max(first_piece, 1)
        self._pieces = []  # (bytes, address, bytes written)
        self.size = 0

    def room(self, most=None):
        """(address, length) of free room for at most `most` bytes (all of
        the current piece when most is None); a new piece when it is full."""
        if not self._pieces or self._pieces[-1][2] == len(self._pieces[-1][0]):
            length = self._next if most is None else min(self._next, most)
            self._next = min(2 * self._next, self.LARGEST_PIECE)
            self._pieces.append((*new_bytes(length), 0))
        data, address, used = self._pieces[-1]
        free = len(data) - used
        return address + used, free if most is None else min(free, most)

    def advance(self, count):
        data, address, used = self._pieces[-1]
        self._pieces[-1] = (data, address, used + count)
        self.size += count

    def result(self):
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
    into it, and close() takes it, so a C call never outlives its object."""

    def __init__(self, handle, destroy):
        self._handle = handle
        self._destroy = destroy
        self.lock = _thread.allocate_lock()

    def live(self):
        if not self._handle:
            raise ValueError("I/O operation on closed file")
        return self._handle

    @property
    def closed(self):
        return not self._handle

    def close(self):
        with self.lock:
            handle, self._handle = self._handle, None
            if handle:
                self._destroy(handle)

    def __del__(self):
        # Nobody else holds a reference, so nobody holds the lock.
        handle = getattr(self, "_handle", None)
        if handle:
            self._handle = None
            self._destroy(handle)


class StreamDecoder(_Handle):
    """One .xz stream at a time, in pieces, through the block-parallel
    decoder (or the serial one when the library was built without its
    parallel layer). Callers hold `lock` around run and reset."""

    def __init__(self, threads=0, memory_budget=0):
        if HAVE_PARALLEL:
            options = ParallelOptions(threads, memory_budget, 0)
            handle = lib.unpack_parallel_create(ctypes.byref(options))
            self._run, self._reset = lib.unpack_parallel_run, lib.unpack_parallel_reset
            destroy = lib.unpack_parallel_destroy
        else:
            handle = lib.unpack_decoder_create(_UNPACK_DYNAMIC, DEFAULT_DICTIONARY_CAP)
            self._run, self._reset = lib.unpack_decoder_run, lib.unpack_decoder_reset
            destroy = lib.unpack_decoder_destroy
        if not handle:
            raise error(OUT_OF_MEMORY)
        super().__init__(handle, destroy)
        self.buffers = Buffers()

    def run(self, input_address, input_pos, input_size, output_address, output_pos, output_size):
        """One run call; returns (status, input_pos, output_pos)."""
        b = self.buffers
        b.input, b.input_pos, b.input_size = input_address, input_pos, input_size
        b.output, b.output_pos, b.output_size = output_address, output_pos, output_size
        status = self._run(self.live(), ctypes.byref(b))
        return status, b.input_pos, b.output_pos

    def reset(self):
        self._reset(self.live())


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


HAVE_SEEK = _has("unpack_seek_open_fd")
if HAVE_SEEK:
    _reader_p = ctypes.c_void_p
    _declare("unpack_seek_open", ctypes.c_uint32, READ_AT_FUNCTION, ctypes.c_void_p,
             ctypes.c_uint64, ctypes.POINTER(SeekOptions), ctypes.POINTER(_reader_p))
    _declare("unpack_seek_open_fd", ctypes.c_uint32, ctypes.c_int,
             ctypes.POINTER(SeekOptions), ctypes.POINTER(_reader_p))
    _declare("unpack_seek_close", None, _reader_p)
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


# What the random-access reader may hold by default: the library's 64 MiB,
# or, when that is too little for every decoding thread to have a block of
# this file (decoded and compressed, with a quarter to spare) plus the one
# being read, that much, up to the block-parallel decoder's own ceiling: 1
# GiB and its default budget (a quarter of physical memory, within the
# process's limits).
_SEEK_DEFAULT_BUDGET = 64 << 20
_SEEK_BUDGET_CEILING = 1 << 30


def _sequential_budget(handle, file_size, threads):
    """A larger budget than the library's default for this reader, or 0."""
    blocks = lib.unpack_seek_block_count(handle)
    threads = threads or available_cpus()
    if threads < 2 or blocks == 0:
        return 0
    per_block = -(-(lib.unpack_seek_size(handle) + file_size) // blocks)
    wanted = min((threads + 1) * per_block * 5 // 4, _SEEK_BUDGET_CEILING,
                 lib.unpack_default_memory_budget(DEFAULT_DICTIONARY_CAP))
    return wanted if wanted > _SEEK_DEFAULT_BUDGET else 0


class SeekReader(_Handle):
    """The random-access reader over one file: through a descriptor (read
    with pread inside the library, the interpreter lock released throughout),
    or through read_at(offset, view), a Python function that fills the
    memoryview with the file's bytes at offset (for file objects without a
    usable descriptor). The descriptor must stay open until close(). Callers
    hold `lock` around every call."""

    def __init__(self, fd=None, read_at=None, file_size=0, threads=0, memory_budget=0):
        if not HAVE_SEEK:
            raise NotImplementedError("this libunpack_decoder has no random-access reader")
        self._read_at = read_at
        self._read_failure = None
        # Kept for the reader's life: the library calls it during reads.
        self._callback = READ_AT_FUNCTION(self._call_read_at) if fd is None else None
        if fd is not None:
            file_size = os.fstat(fd).st_size
        handle = self._open(fd, file_size, threads, memory_budget)
        if not memory_budget:
            # With the library's default budget (64 MiB) one 24 MiB block
            # decodes ahead of a sequential read beside the one being read:
            # with more threads, the file's blocks are read as fast as the
            # stream decoder reads them only when every thread can have one.
            wanted = _sequential_budget(handle, file_size, threads)
            if wanted:
                lib.unpack_seek_close(handle)
                handle = self._open(fd, file_size, threads, wanted)
        super().__init__(handle, lib.unpack_seek_close)
        self.size = lib.unpack_seek_size(handle)
        self.stream_count = lib.unpack_seek_stream_count(handle)
        self.block_count = lib.unpack_seek_block_count(handle)
        self._done = ctypes.c_size_t()

    def _open(self, fd, file_size, threads, memory_budget):
        options = SeekOptions(threads, memory_budget, 0)
        handle = ctypes.c_void_p()
        if fd is not None:
            status = lib.unpack_seek_open_fd(fd, ctypes.byref(options), ctypes.byref(handle))
        else:
            status = lib.unpack_seek_open(self._callback, None, file_size,
                                          ctypes.byref(options), ctypes.byref(handle))
        if status != OK:
            raise self.failure(status)
        return handle.value

    def _call_read_at(self, context, offset, buffer, length):
        # Runs on the thread inside an unpack_seek_* call; an exception cannot
        # cross the C frames, so it is kept and raised when the call returns.
        try:
            if length:
                self._read_at(offset, memoryview((ctypes.c_char * length).from_address(buffer)).cast("B"))
            return 0
        except BaseException as failure:  # noqa: B902 - re-raised after the C call
            self._read_failure = failure
            return 1

    def failure(self, status):
        """The exception for a failure status; a failed read_at is its cause."""
        exception = error(status)
        cause, self._read_failure = self._read_failure, None
        if cause is not None and not isinstance(cause, Exception):
            raise cause  # KeyboardInterrupt and the like, as they were
        exception.__cause__ = cause
        return exception

    def read(self, offset, address, length):
        """Decoded bytes [offset, offset + length) into the memory at address;
        returns (status, bytes written)."""
        status = lib.unpack_seek_read(self.live(), offset, address, length, ctypes.byref(self._done))
        return status, self._done.value

    def stream(self, index):
        out = SeekStream()
        lib.unpack_seek_stream_info(self.live(), index, ctypes.byref(out))
        return out

    def block(self, index):
        out = SeekBlock()
        lib.unpack_seek_block_info(self.live(), index, ctypes.byref(out))
        return out

    def block_header(self, index):
        out = SeekBlockHeader()
        status = lib.unpack_seek_block_header_info(self.live(), index, ctypes.byref(out))
        if status != OK:
            raise self.failure(status)
        return out
