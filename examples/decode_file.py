#!/usr/bin/env python3
"""decode_file.py INPUT.xz OUTPUT [LIBRARY]

Decodes one .xz file into another through the C interface of the shared
library, loaded with Python's standard ctypes module: the start of a
binding. LIBRARY defaults to the soname, libunpack_decoder.so.0, which the
dynamic loader finds where the runtime package (libunpack-decoder0) put it,
or through LD_LIBRARY_PATH after an install elsewhere:

    LD_LIBRARY_PATH=PREFIX/lib python3 decode_file.py INPUT.xz OUTPUT

Loading the soname, not libunpack_decoder.so, pins the binary interface
this script was written for.

The declarations below follow unpack_decoder_c.h; the status and mode values
never change.
"""
import ctypes
import sys

SONAME = "libunpack_decoder.so.0"
UNPACK_OK = 0
UNPACK_STREAM_END = 1
UNPACK_UNSUPPORTED_CHECK = 2
UNPACK_NO_PROGRESS = 8
UNPACK_DYNAMIC = 2


class Decoder(ctypes.Structure):
    """The opaque unpack_decoder: only pointers to it are used."""


class Buffers(ctypes.Structure):
    """unpack_buffers: the caller's areas and the two positions."""

    _fields_ = [
        ("input", ctypes.POINTER(ctypes.c_uint8)),
        ("input_pos", ctypes.c_size_t),
        ("input_size", ctypes.c_size_t),
        ("output", ctypes.POINTER(ctypes.c_uint8)),
        ("output_pos", ctypes.c_size_t),
        ("output_size", ctypes.c_size_t),
    ]


def load(path):
    """Loads the library and declares the functions used here; OSError when
    it cannot be loaded or lacks one of them."""
    lib = ctypes.CDLL(path)
    lib.unpack_version.argtypes = []
    lib.unpack_version.restype = ctypes.c_char_p
    lib.unpack_status_string.argtypes = [ctypes.c_uint32]
    lib.unpack_status_string.restype = ctypes.c_char_p
    lib.unpack_decoder_create.argtypes = [ctypes.c_uint32, ctypes.c_uint32]
    lib.unpack_decoder_create.restype = ctypes.POINTER(Decoder)
    lib.unpack_decoder_run.argtypes = [ctypes.POINTER(Decoder), ctypes.POINTER(Buffers)]
    lib.unpack_decoder_run.restype = ctypes.c_uint32
    lib.unpack_decoder_destroy.argtypes = [ctypes.POINTER(Decoder)]
    lib.unpack_decoder_destroy.restype = None
    return lib


def status_text(lib, status):
    """The library's own words for a status."""
    return lib.unpack_status_string(status).decode()


def decode(lib, source, sink, warn, piece=65536):
    """Decodes one stream from source to sink (binary files); returns the
    final status. warn(text) reports a check that cannot be verified."""
    decoder = lib.unpack_decoder_create(UNPACK_DYNAMIC, 64 << 20)
    if not decoder:
        raise MemoryError("unpack_decoder_create failed")
    try:
        input_area = (ctypes.c_uint8 * piece)()
        output_area = (ctypes.c_uint8 * piece)()
        as_bytes = ctypes.POINTER(ctypes.c_uint8)
        b = Buffers(ctypes.cast(input_area, as_bytes), 0, 0,
                    ctypes.cast(output_area, as_bytes), 0, piece)
        while True:
            # Refill only once the decoder has taken every byte.
            if b.input_pos == b.input_size:
                b.input_size = source.readinto(input_area)
                b.input_pos = 0
            status = lib.unpack_decoder_run(decoder, ctypes.byref(b))
            # Drain when full, and at the end (success or not).
            if b.output_pos == b.output_size or status not in (UNPACK_OK, UNPACK_UNSUPPORTED_CHECK):
                sink.write(memoryview(output_area)[:b.output_pos])
                b.output_pos = 0
            if status == UNPACK_UNSUPPORTED_CHECK:
                warn(status_text(lib, status))
            elif status != UNPACK_OK:
                return status
    finally:
        lib.unpack_decoder_destroy(decoder)


def main(argv):
    if len(argv) not in (3, 4):
        print(f"usage: {argv[0]} INPUT.xz OUTPUT [LIBRARY]", file=sys.stderr)
        return 2
    path = argv[3] if len(argv) == 4 else SONAME
    try:
        lib = load(path)
    except OSError as error:
        print(f"{argv[0]}: cannot load the unpack library ({error}); install the "
              f"libunpack-decoder0 package, set LD_LIBRARY_PATH to the folder that holds "
              f"{SONAME}, or name the library file as the third argument", file=sys.stderr)
        return 1
    with open(argv[1], "rb") as source, open(argv[2], "wb") as sink:
        status = decode(lib, source, sink,
                        lambda text: print(f"{argv[0]}: {argv[1]}: warning: {text}", file=sys.stderr))
    if status == UNPACK_STREAM_END:
        return 0
    # Every call offers output space: no progress means the file ends early.
    if status == UNPACK_NO_PROGRESS:
        reason = "the file ends before the stream does"
    else:
        reason = status_text(lib, status)
    print(f"{argv[0]}: {argv[1]}: {reason}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
