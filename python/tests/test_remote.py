"""Files on remote filesystems, through fsspec: what is fetched. A counting
filesystem serves files from memory through fsspec's own buffered file
class, whose default cache reads ahead by megabytes as HTTP's and S3's do,
and counts every byte it hands out."""
import random

import pytest

import unpack
from conftest import make_xz, needs_seek

pytestmark = needs_seek
fsspec = pytest.importorskip("fsspec")
pytest.importorskip("dask.bag")
import fsspec.spec  # noqa: E402
import unpack.dask  # noqa: E402


class CountingFile(fsspec.spec.AbstractBufferedFile):
    def _fetch_range(self, start, end):
        data = CountingFileSystem.store[self.path][start:end]
        CountingFileSystem.fetched += len(data)
        CountingFileSystem.requests += 1
        return data


class CountingFileSystem(fsspec.spec.AbstractFileSystem):
    """Its counts are the class's: fsspec hands out one cached instance."""
    protocol = "counting"
    store = {}
    fetched = requests = 0

    def _open(self, path, mode="rb", block_size=None, autocommit=True, cache_options=None,
              **kwargs):
        return CountingFile(self, self._strip_protocol(path), mode, block_size or "default",
                            cache_options=cache_options, size=len(self.store[self._strip_protocol(path)]),
                            **kwargs)

    def info(self, path, **kwargs):
        path = self._strip_protocol(path)
        if path not in self.store:
            raise FileNotFoundError(path)
        return {"name": path, "size": len(self.store[path]), "type": "file"}

    def ls(self, path, detail=True, **kwargs):
        return [self.info(path)] if detail else [path]

    def ukey(self, path):
        return str(len(self.store[self._strip_protocol(path)]))


def hex_lines(seed, size):
    """size bytes of lines of hexadecimal digits, of varied lengths: text
    that compresses to about half its size."""
    rng = random.Random(seed)
    lines, total = [], 0
    while total < size:
        line = f"{len(lines)} {rng.getrandbits(4 * 200):0200x}"[:rng.randrange(12, 200)] + "\n"
        lines.append(line)
        total += len(line)
    return "".join(lines).encode()[:size]


@pytest.fixture()
def remote():
    """The counting filesystem with a text file of 14 blocks on it, each
    about 150 KB compressed: more than the 64 KiB a task may fetch beyond
    its share, so that a task fetching the next block whole shows."""
    fsspec.register_implementation("counting", CountingFileSystem, clobber=True)
    plain = hex_lines(31, 4_200_000)
    packed = make_xz(plain, "--block-size", "300000", "--size-fields")
    assert min(block.compressed_size for block in unpack.info(packed).blocks[:-1]) > 2 * (64 << 10)
    CountingFileSystem.store = {"data/logs.xz": packed}
    CountingFileSystem.fetched = CountingFileSystem.requests = 0
    return CountingFileSystem(), plain, packed


def test_a_dask_read_fetches_the_file_once(remote):
    fs, plain, packed = remote
    bag = unpack.dask.read_text("counting://data/logs.xz")
    planned = CountingFileSystem.fetched
    assert bag.npartitions == 14 and planned < 8192  # the indexes and block headers
    lines = bag.compute(scheduler="sync")
    assert lines == plain.decode().splitlines(keepends=True)
    # Each task: the file's index, its blocks, and the start of the next
    # block up to the end of the line that crosses into it, not the whole
    # next block. At most 1.05 times the file and 64 KiB per task.
    fetched = CountingFileSystem.fetched
    assert fetched <= 1.05 * len(packed) + 14 * (64 << 10), (fetched, len(packed))


def test_open_reads_exact_ranges(remote):
    fs, plain, packed = remote
    with fs.open("data/logs.xz", "rb") as handle, unpack.open(handle, threads=1) as f:
        f.seek(700_000)
        assert f.read(1000) == plain[700_000:701_000]
        one_block = CountingFileSystem.fetched
        assert f.read() == plain[701_000:]
    assert one_block < 2 * len(packed) / 14 + 4096
    assert CountingFileSystem.fetched <= len(packed) + 2 * len(packed) / 14 + 4096
