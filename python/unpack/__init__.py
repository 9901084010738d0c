"""unpack: fast .xz decoding for Python, over the unpack C library.

    import unpack
    with unpack.open("data.tar.xz") as f:     # a binary file object
        f.seek(1 << 30)                        # decodes only the blocks needed
        record = f.read(4096)
    data = unpack.decompress(blob)             # every stream of a whole file
    d = unpack.Decompressor()                  # incremental, one stream
    unpack.info("data.tar.xz")                 # streams and blocks, nothing decoded
    unpack.checkpoint("data.tar.xz")           # data.tar.xz.ckpt: random access and every
                                               # core inside single-block files
    unpack.salvage("damaged.xz", "saved")      # what can be recovered, and what was lost

Blocks are decoded on every CPU of the affinity mask (threads=1 decodes
serially), with the interpreter lock released. Failures raise UnpackError
(an OSError) or one of its subclasses, with the library's message and the
file's name; a file cut short raises TruncatedError, which is an EOFError
too. Python's own module for this format is not used.

Integrations, imported on their own: unpack.fsspec (a compression named
"unpack" for fsspec and the readers built on it) and unpack.dask (a Dask bag
of a file's lines or bytes, one partition per block).
"""

from ._binding import (CancelledError, CheckpointWarning, CorruptDataError, MemoryLimitError,
                       NotXzFileError, OutOfMemoryError, ReadError, TruncatedError, UnpackError,
                       UnsupportedCheckWarning, UnsupportedOptionsError, WriteError)
from ._binding import library_version as _library_version
from ._file import UnpackFile, open
from ._salvage import DamagedRange, SalvageReport, salvage
from ._seekable import (BlockInfo, CheckpointInfo, CheckpointReport, FileInfo, StreamInfo, checkpoint,
                        info)
from ._stream import Decompressor, decompress

# The C library's version, as the standard modules give theirs
# (sqlite3.sqlite_version, sqlite3.sqlite_version_info): the one loaded,
# which may be another than the package's when it comes from elsewhere.
library_version, library_version_info = _library_version()

try:
    from ._version import version as __version__  # written by the build
except ImportError:
    __version__ = library_version

__all__ = [
    "open", "decompress", "Decompressor", "info", "checkpoint", "salvage", "UnpackFile",
    "FileInfo", "StreamInfo", "BlockInfo", "CheckpointInfo", "CheckpointReport", "CheckpointWarning",
    "SalvageReport", "DamagedRange",
    "UnpackError", "CorruptDataError", "TruncatedError", "UnsupportedOptionsError", "NotXzFileError",
    "MemoryLimitError", "OutOfMemoryError", "ReadError", "WriteError", "CancelledError",
    "UnsupportedCheckWarning",
    "library_version", "library_version_info",
]
