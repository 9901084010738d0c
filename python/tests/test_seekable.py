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
from conftest import BUILD, make_xz, needs_seek, rewrite_index, text, unpack_program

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


def test_the_library_chooses_the_budget_within_its_ceiling(tmp_path):
    """Without memory_budget the reader's budget is the library's, chosen at
    open from the file's largest block: room for one per decoding thread
    and two more, at least 64 MiB, at most 1 GiB and the library's default
    budget. A budget given is kept. (The largest blocks here are claims of
    the Index: the budget is chosen before any block is read.)"""
    stream = make_xz(b"AAAA" * 5000 + b"BBBB" * 5000 + b"CCCC" * 5000, "--block-size", "20000",
                     "--size-fields")

    def claiming(size):
        def edit(records):
            records[1][1] = size
        path = tmp_path / f"claims-{size}.xz"
        path.write_bytes(rewrite_index(stream, edit))
        return path

    ceiling = min(1 << 30, unpack._binding.lib.unpack_default_memory_budget(64 << 20))
    for path, settings, low, high in (
            (claiming(20000), {"threads": 8}, 64 << 20, 64 << 20),
            (claiming(100 << 20), {"threads": 3}, 5 * (100 << 20), 6 * (100 << 20)),
            (claiming(1 << 40), {"threads": 1}, ceiling, ceiling),
            (claiming(1 << 40), {"threads": 8, "memory_budget": 1 << 20}, 1 << 20, 1 << 20)):
        with unpack.open(path, **settings) as f:
            assert low <= f._raw._reader.memory_budget <= high, (path.name, settings)
            assert f.read(20000) == b"AAAA" * 5000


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


@pytest.mark.skipif(not (BUILD / "bin" / "unpack-seek").exists(), reason="unpack-seek is not built")
def test_names_and_version_are_the_librarys():
    for check, name in (("sha256", "SHA-256"), ("2", "Unknown-2")):
        assert unpack.info(make_xz(b"x", "--check", check)).streams[0].check == name
    program = subprocess.run([str(BUILD / "bin" / "unpack-seek"), "--version"], stdout=subprocess.PIPE,
                             check=True, text=True).stdout.split()[-1]
    assert unpack.library_version == program == unpack.__version__
    assert isinstance(unpack.library_version_info, tuple)
    assert ".".join(map(str, unpack.library_version_info)) == program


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
