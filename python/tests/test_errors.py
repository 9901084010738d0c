"""What a failure raises: the exception's type (the standard modules' kinds
too: OSError, EOFError, MemoryError), the file's name as given, and for
damaged data the block and the decoded offset, through every way in."""
import io
import pickle

import pytest

import unpack
from conftest import make_xz, needs_seek, patch_block_header, rewrite_index

pytestmark = needs_seek


@pytest.fixture(scope="module")
def files(samples, tmp_path_factory):
    """Paths of broken files by what is wrong with them, and what a reader
    meets there: (path, block, decoded offset) with None where the reader
    cannot tell."""
    folder = tmp_path_factory.mktemp("broken")
    blocks = samples["blocks"]
    layout = unpack.info(blocks.path)
    damaged = bytearray(blocks.xz)
    fourth = layout.blocks[3]
    damaged[fourth.compressed_offset + fourth.header_size + 20] ^= 0x40
    small = make_xz(b"hello\n" * 1000)
    contents = {
        "not-xz": (b"plain text, long enough to be looked at", None, 0),
        "cut": (blocks.xz[:len(blocks.xz) // 2], None, None),
        "damaged-block": (bytes(damaged), 4, None),
        "big-dictionary": (patch_block_header(small, 4, 31), 1, 0),
    }
    result = {}
    for name, (data, block, offset) in contents.items():
        path = folder / f"{name}.xz"
        path.write_bytes(data)
        result[name] = (path, block, offset)
    return result


def read_all(f):
    while f.read(50_000):
        pass


CASES = [
    # (name, file, how it is opened and read, exception class, what else it is)
    ("not xz", "not-xz", lambda p: read_all(unpack.open(p)), unpack.NotXzFileError, OSError),
    ("not xz, whole read", "not-xz", lambda p: unpack.open(p).read(), unpack.NotXzFileError, OSError),
    ("not xz, info", "not-xz", unpack.info, unpack.NotXzFileError, OSError),
    ("cut", "cut", lambda p: read_all(unpack.open(p)), unpack.TruncatedError, EOFError),
    ("cut, text", "cut", lambda p: unpack.open(p, "rt").read(), unpack.TruncatedError, EOFError),
    ("cut, info", "cut", unpack.info, unpack.CorruptDataError, OSError),
    ("damaged block", "damaged-block", lambda p: read_all(unpack.open(p)),
     unpack.CorruptDataError, OSError),
    ("damaged block, one thread", "damaged-block", lambda p: unpack.open(p, threads=1).read(),
     unpack.CorruptDataError, OSError),
    ("damaged block, file object", "damaged-block", lambda p: read_all(unpack.open(open(p, "rb"))),
     unpack.CorruptDataError, OSError),
    ("damaged block, memory", "damaged-block",
     lambda p: read_all(unpack.open(NamedBytes(p))), unpack.CorruptDataError, OSError),
    ("dictionary too large", "big-dictionary", lambda p: unpack.open(p).read(),
     unpack.MemoryLimitError, OSError),
    ("a directory", None, lambda p: unpack.open(p.parent), IsADirectoryError, OSError),
    ("missing", None, lambda p: unpack.open(p.parent / "missing.xz"), FileNotFoundError, OSError),
]


class NamedBytes(io.BytesIO):
    """The file's bytes in memory, with its name."""

    def __init__(self, path):
        super().__init__(path.read_bytes())
        self.name = str(path)


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_errors_name_the_file_and_the_place(files, case):
    name, which, call, kind, also = case
    path, block, offset = files[which or "cut"]
    with pytest.raises(kind) as raised:
        call(path)
    error = raised.value
    assert isinstance(error, also)
    expected_name = {"a directory": str(path.parent),
                     "missing": str(path.parent / "missing.xz")}.get(name, str(path))
    assert error.filename == expected_name
    if isinstance(error, unpack.UnpackError):
        assert str(error).startswith(f"{error.strerror}: {expected_name!r}")
        if which == "damaged-block" and "memory" not in name:
            # Read through the index: the block is known, and the offset
            # lies in it.
            layout = unpack.info(path)
            assert error.block == block
            start = layout.blocks[block - 1].uncompressed_offset
            assert start <= error.offset < start + layout.blocks[block - 1].uncompressed_size
        elif offset is not None and call is not unpack.info:  # info() decodes nothing
            assert error.offset == offset


def test_exceptions_are_the_packages_and_travel_whole(files):
    assert repr(unpack.CorruptDataError) == "<class 'unpack.CorruptDataError'>"
    assert unpack.TruncatedError.__mro__[1:3] == (unpack.CorruptDataError, unpack.UnpackError)
    assert issubclass(unpack.OutOfMemoryError, MemoryError)
    path = files["damaged-block"][0]
    with pytest.raises(unpack.CorruptDataError) as raised:
        unpack.open(path).read()
    # Dask sends a task's exception to the client through pickle.
    copy = pickle.loads(pickle.dumps(raised.value))
    assert type(copy) is unpack.CorruptDataError and str(copy) == str(raised.value)
    assert (copy.filename, copy.block, copy.offset, copy.status) == \
        (str(path), raised.value.block, raised.value.offset, raised.value.status)


def test_data_in_memory_have_no_name(samples):
    cut = samples["blocks"].xz[:5000]
    for call in (unpack.decompress, lambda data: unpack.open(io.BytesIO(data)).read()):
        with pytest.raises(unpack.TruncatedError) as raised:
            call(cut)
        assert raised.value.filename is None
        assert raised.value.strerror == "Unexpected end of input"


def test_a_record_that_claims_a_terabyte(tmp_path):
    """A block whose Index record claims 2**40 bytes: the package's error,
    not a MemoryError from making room for them."""
    plain = b"AAAA" * 5000 + b"BBBB" * 5000 + b"CCCC" * 5000
    stream = make_xz(plain, "--block-size", "20000", "--size-fields")

    def lie(records):
        records[1][1] = 1 << 40

    path = tmp_path / "terabyte.xz"
    path.write_bytes(rewrite_index(stream, lie))
    assert unpack.info(path).uncompressed_size == 40000 + (1 << 40)
    for threads in (None, 1):
        with unpack.open(path, threads=threads) as f:
            with pytest.raises(unpack.CorruptDataError) as raised:
                f.read()
            assert raised.value.block == 2 and raised.value.filename == str(path)


def test_every_failure_status_has_its_class():
    """Each failure status the library has words for raises a class of its
    own, public in unpack, with those words; a status a newer library adds
    is still an UnpackError."""
    b = unpack._binding
    names = {}
    status = b.OUT_OF_MEMORY
    while b.lib.unpack_status_string(status) != b"Unknown status":
        if status not in (b.NO_PROGRESS, b.BAD_BUFFERS):  # the package's own misuse, never the file's
            error = b.error(status, "f.xz")
            assert type(error) is not unpack.UnpackError and getattr(unpack, type(error).__name__) is type(error)
            assert error.strerror == b.lib.unpack_status_string(status).decode() and error.filename == "f.xz"
            names[status] = type(error).__name__
        status += 1
    assert names[12] == "CancelledError" and names[13] == "WriteError"
    assert type(b.error(status)) is unpack.UnpackError
