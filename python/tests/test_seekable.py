"""open() on sources that can seek (random access through the file's index)
and info(), against the writer's known contents."""
import io
import json
import os
import random
import subprocess
import tarfile

import pytest

import unpack
from conftest import BUILD, make_xz, needs_seek, text, unpack_program

pytestmark = needs_seek

MULTI = ["blocks", "blocks-no-sizes", "streams", "x86"]


class Prefixed(io.RawIOBase):
    """A file object that can seek, without a descriptor: the .xz data lies
    behind a prefix, and reading starts at the data."""

    def __init__(self, prefix, data):
        self._file = io.BytesIO(prefix + data)
        self._file.seek(len(prefix))

    def readable(self):
        return True

    def seekable(self):
        return True

    def readinto(self, buffer):
        return self._file.readinto(buffer)

    def seek(self, offset, whence=io.SEEK_SET):
        return self._file.seek(offset, whence)

    def tell(self):
        return self._file.tell()


def sources(sample):
    """The same file as a path, an open file (a descriptor), a memory file
    and a file behind a prefix (both read through a Python callback)."""
    return {
        "path": lambda: sample.path,
        "file": lambda: open(sample.path, "rb"),
        "memory": lambda: io.BytesIO(sample.xz),
        "prefixed": lambda: Prefixed(b"header " * 100, sample.xz),
    }


@pytest.mark.parametrize("name", MULTI)
@pytest.mark.parametrize("source", ["path", "file", "memory", "prefixed"])
def test_random_reads_and_seeks(samples, name, source):
    s = samples[name]
    rng = random.Random(f"{name}-{source}")
    with unpack.open(sources(s)[source](), threads=rng.choice([None, 1])) as f:
        assert f.seekable()
        assert f.seek(0, io.SEEK_END) == len(s.plain)
        for _ in range(60):
            whence = rng.choice([io.SEEK_SET, io.SEEK_CUR, io.SEEK_END])
            target = rng.randrange(len(s.plain) + 10)
            offset = {io.SEEK_SET: target, io.SEEK_CUR: target - f.tell(),
                      io.SEEK_END: target - len(s.plain)}[whence]
            assert f.seek(offset, whence) == target == f.tell()
            action = rng.choice(["read", "readline", "peek"])
            if action == "read":
                n = rng.choice([1, 100, 70_000, 300_000])
                assert f.read(n) == s.plain[target:target + n]
            elif action == "readline":
                end = s.plain.find(b"\n", target)
                end = len(s.plain) if end < 0 else end + 1
                assert f.readline() == s.plain[target:end]
            else:
                assert s.plain[target:].startswith(f.peek(1)) or target >= len(s.plain)
        f.seek(12345)
        assert f.read() == s.plain[12345:]


@pytest.fixture()
def budgets(monkeypatch):
    """The memory budget of every random-access reader opened, in order."""
    opened = []
    real_open = unpack._binding.SeekHandle._open

    def spy(reader, fd, file_size, threads, memory_budget):
        opened.append(memory_budget)
        return real_open(reader, fd, file_size, threads, memory_budget)

    monkeypatch.setattr(unpack._binding.SeekHandle, "_open", spy)
    return opened


@pytest.mark.parametrize("source", ["path", "memory"])
def test_default_budget_lets_every_thread_decode_ahead(samples, monkeypatch, budgets, source):
    """Without memory_budget, a reader on several threads whose blocks the
    library's default cannot hold one per thread is opened again with a
    budget that can (here any file's blocks: the default is made 0), and
    reads the same; a given budget, and one thread, keep what they ask."""
    monkeypatch.setattr(unpack._binding, "_SEEK_DEFAULT_BUDGET", 0)
    s = samples["blocks"]
    for settings, opened in (({"threads": 3}, lambda b: len(b) == 2 and b[0] == 0 < b[1]),
                             ({"threads": 3, "memory_budget": 1 << 20}, lambda b: b == [1 << 20]),
                             ({"threads": 1}, lambda b: b == [0])):
        budgets.clear()
        with unpack.open(sources(s)[source](), **settings) as f:
            f.seek(1000)
            assert f.read() == s.plain[1000:]
        assert opened(budgets), (settings, budgets)


def test_the_default_budget_has_a_ceiling(tmp_path, budgets):
    """However many threads and however large the blocks, the budget chosen
    for them stays within 1 GiB (and the library's own default)."""
    path = tmp_path / "zeros.xz"
    path.write_bytes(make_xz(bytes(16 << 20), "--block-size", "2M", "--size-fields"))
    unpack.open(path, threads=1024).close()  # 1025 blocks of 2 MiB would be 2 GiB
    ceiling = min(1 << 30, unpack._binding.lib.unpack_default_memory_budget(64 << 20))
    assert budgets == [0, ceiling]


def test_whole_reads_and_text(samples):
    s = samples["streams"]
    with unpack.open(s.path) as f:
        assert f.read() == s.plain
    with unpack.open(s.path, "rt", encoding="utf-8") as f:
        assert list(f) == s.plain.decode().splitlines(keepends=True)
        f.seek(0)
        assert f.readline() == s.plain.decode().splitlines(keepends=True)[0]


def test_tar_member_read_by_seeking(tar_sample):
    path, plain, members = tar_sample
    with unpack.open(path) as f, tarfile.open(fileobj=f, mode="r:") as tar:
        last = tar.getmembers()[-1]
        assert tar.extractfile(last).read() == members[last.name]
        for name in ("dir/member-03.txt", "dir/member-17.txt"):
            assert tar.extractfile(name).read() == members[name]
    # Straight to the last member's data, as an index of the tar gives it.
    with unpack.open(path, threads=1) as f:
        f.seek(last.offset_data)
        assert f.read(last.size) == members[last.name]


def test_a_xz_file_inside_a_tar(samples, tmp_path):
    """A tar member's file object answers fileno() with the whole tar's
    descriptor: it is read through its own reads, at random."""
    s = samples["blocks"]
    with tarfile.open(tmp_path / "outer.tar", "w") as tar:
        tar.add(s.path, arcname="inner.xz")
    with tarfile.open(tmp_path / "outer.tar", "r:") as tar:
        member = tar.extractfile("inner.xz")
        with unpack.open(member) as f:
            assert f.seekable()
            f.seek(400_000)
            assert f.read(5000) == s.plain[400_000:405_000]
            f.seek(10)
            assert f.read(100) == s.plain[10:110]


def damage_block(sample, number):
    """The sample's bytes with one byte of block `number`'s data changed."""
    layout = unpack.info(sample.path)
    block = layout.blocks[number]
    data = bytearray(sample.xz)
    data[block.compressed_offset + block.header_size + 20] ^= 0x40
    return bytes(data), block


def test_damaged_block_fails_only_its_reads(samples, tmp_path):
    s = samples["blocks"]
    data, block = damage_block(s, 3)
    path = tmp_path / "damaged.xz"
    path.write_bytes(data)
    with unpack.open(path) as f:
        got = bytearray()
        with pytest.raises(unpack.CorruptDataError, match="^File is corrupt: "):
            while True:
                got += f.read(10_000)
        # Bytes first: every block before the damaged one, and no more than
        # the streaming decoder delivers (which may include bytes of the
        # damaged block decoded before its damage showed).
        expected, message = unpack_program(data)
        assert block.uncompressed_offset <= len(got) <= len(expected)
        assert bytes(got) == expected[:len(got)]
        with pytest.raises(unpack.CorruptDataError):
            f.read(1)
        # Other blocks still read, before and after it.
        end = block.uncompressed_offset + block.uncompressed_size
        f.seek(end)
        assert f.read() == s.plain[end:]
        f.seek(100)
        assert f.read(1000) == s.plain[100:1100]
        f.seek(block.uncompressed_offset)
        with pytest.raises(unpack.CorruptDataError):
            f.read()


def test_file_whose_index_cannot_be_read_is_read_as_a_stream(samples, tmp_path):
    """A cut file (a partial download) still gives every byte before the cut,
    then the exception."""
    s = samples["blocks"]
    path = tmp_path / "cut.xz"
    path.write_bytes(s.xz[:len(s.xz) // 2])
    with unpack.open(path) as f:
        assert not f.seekable()
        got = bytearray()
        with pytest.raises(unpack.CorruptDataError):
            while True:
                got += f.read(4096)
    assert len(got) > len(s.plain) // 3 and bytes(got) == s.plain[:len(got)]
    with pytest.raises(unpack.UnpackError):
        unpack.info(path)


@pytest.mark.skipif(not (BUILD / "bin" / "unpack-seek").exists(), reason="unpack-seek is not built")
@pytest.mark.parametrize("name", ["streams", "x86", "one-block", "empty"])
def test_info_is_the_table_of_unpack_seek(samples, name):
    path = str(samples[name].path)
    program = str(BUILD / "bin" / "unpack-seek")
    table = subprocess.run([program, "--list", path], stdout=subprocess.PIPE, check=True, text=True)
    assert str(unpack.info(path)) + "\n" == table.stdout
    document = subprocess.run([program, "--list", "--json", path], stdout=subprocess.PIPE, check=True)
    assert json.loads(document.stdout) == {"files": [unpack.info(path).to_dict()]}


def test_info_lists_streams_and_blocks(samples):
    s = samples["streams"]
    layout = unpack.info(s.path)
    assert layout.compressed_size == len(s.xz) and layout.uncompressed_size == len(s.plain)
    assert [st.check for st in layout.streams] == ["CRC64", "None", "CRC32"]
    assert [st.number for st in layout.streams] == [1, 2, 3]
    assert layout.blocks[-1].stream == 3
    assert [st.padding for st in layout.streams] == [8, 0, 4]
    # The writer makes one empty block for empty contents.
    assert [len(st.blocks) for st in layout.streams] == [-(-70_000 // 16384), 1, -(-150_000 // 51200)]
    position = 0
    for number, block in enumerate(layout.blocks, 1):  # from 1, as unpack-seek --list counts
        assert block.number == number and block.uncompressed_offset == position
        assert block.filters == ("LZMA2",) and block.dictionary_size == 8 << 20
        position += block.uncompressed_size
    assert position == len(s.plain)
    x86 = unpack.info(samples["x86"].path)
    assert {block.filters for block in x86.blocks} == {("x86", "LZMA2")}
    assert "CRC32" in str(layout) and layout.to_dict()["streams"][2]["padding"] == 4
    with open(s.path, "rb") as f:
        assert unpack.info(io.BytesIO(f.read())).streams == layout.streams
    # Bytes are the file's data, as decompress() takes them.
    for data in (s.xz, bytearray(s.xz), memoryview(s.xz)):
        assert unpack.info(data).streams == layout.streams


def test_one_block_and_empty_files(samples):
    for name in ("one-block", "empty"):
        s = samples[name]
        with unpack.open(s.path) as f:
            f.seek(len(s.plain) // 2)
            assert f.read() == s.plain[len(s.plain) // 2:]
            assert f.read(10) == b""
        assert len(unpack.info(s.path).blocks) == 1


def test_lifetime_of_descriptors(samples):
    s = samples["blocks"]
    before = len(os.listdir("/proc/self/fd"))
    with open(s.path, "rb") as source:
        f = unpack.open(source)
        source.close()  # the reader keeps its own descriptor
        f.seek(200_000)
        assert f.read(100) == s.plain[200_000:200_100]
        f.close()
    with pytest.raises(ValueError):
        f.read(1)
    assert len(os.listdir("/proc/self/fd")) == before


def test_new_file_made_here_reads(tmp_path):
    """A file of many small blocks, read backwards piece by piece."""
    plain = text(9, 200_000)
    path = tmp_path / "small-blocks.xz"
    path.write_bytes(make_xz(plain, "--block-size", "3000", "--size-fields"))
    with unpack.open(path) as f:
        pieces = []
        for start in range(len(plain) - 997, -997, -997):
            f.seek(max(start, 0))
            pieces.append(f.read(997 if start >= 0 else 997 + start))
        assert b"".join(reversed(pieces)) == plain
