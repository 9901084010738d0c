"""salvage(): a file of 14 blocks with one damaged gives back the other 13
byte for byte at their places, with its index intact and destroyed, and
reports the damaged range as unpack-seek --salvage does."""
import io
import subprocess

import pytest

import unpack
from conftest import BUILD, make_xz, needs_seek, text

pytestmark = needs_seek

BLOCK = 20_000
DAMAGED = 4  # the fifth block, from 0


@pytest.fixture(scope="module")
def damaged(tmp_path_factory):
    """(plain, layout of the sound file, {"intact": path, "destroyed": path}):
    block 5's data damaged; in the second file the Index and the footer
    overwritten too."""
    folder = tmp_path_factory.mktemp("salvage")
    plain = text(51, 14 * BLOCK)[:14 * BLOCK]
    sound = make_xz(plain, "--block-size", str(BLOCK), "--size-fields")
    layout = unpack.info(sound)
    block = layout.blocks[DAMAGED]
    data = bytearray(sound)
    data[block.compressed_offset + block.header_size + block.unpadded_size // 2] ^= 0x40
    paths = {"intact": folder / "intact.xz", "destroyed": folder / "destroyed.xz"}
    paths["intact"].write_bytes(data)
    index_offset = layout.blocks[-1].compressed_offset + layout.blocks[-1].compressed_size
    for i in range(index_offset, len(data)):
        data[i] = (i * 7 + 1) & 0xFF
    paths["destroyed"].write_bytes(data)
    return plain, layout, paths, index_offset


def sources(path):
    """The same file as a path (read through a descriptor), its bytes, and a
    file object behind a prefix (read through a callback)."""
    prefixed = io.BytesIO(b"x" * 1000 + path.read_bytes())
    prefixed.seek(1000)
    return {"path": path, "bytes": path.read_bytes(), "file object": prefixed}


@pytest.mark.parametrize("index", ["intact", "destroyed"])
@pytest.mark.parametrize("source", ["path", "bytes", "file object"])
def test_the_other_blocks_come_back_byte_for_byte(damaged, tmp_path, index, source):
    plain, layout, paths, index_offset = damaged
    block = layout.blocks[DAMAGED]
    expected = plain[:DAMAGED * BLOCK] + bytes(BLOCK) + plain[(DAMAGED + 1) * BLOCK:]
    for threads, out in ((None, tmp_path / "saved"), (1, io.BytesIO())):
        report = unpack.salvage(sources(paths[index])[source], out, threads=threads)
        got = out.read_bytes() if out == tmp_path / "saved" else out.getvalue()
        assert got == expected, (threads, len(got))
        assert report.size == len(expected) and not report.complete
        first = report.damage[0]
        assert (first.uncompressed_offset, first.uncompressed_size, first.size_known) == \
            (DAMAGED * BLOCK, BLOCK, True)
        assert (first.compressed_offset, first.compressed_size) == \
            (block.compressed_offset, layout.blocks[DAMAGED + 1].compressed_offset - block.compressed_offset)
        assert (first.error, first.status) == ("File is corrupt", unpack._binding.CORRUPT_DATA)
        if index == "intact":
            assert report.index_error is None and len(report.damage) == 1 and report.lost == BLOCK
        else:
            # The walk finds the blocks by their headers; the bytes after
            # the last block are no block.
            assert report.index_error == "File is corrupt" and len(report.damage) == 2
            assert report.damage[1].compressed_offset == index_offset
            assert report.damage[1].uncompressed_size == 0
        assert report.name == (str(paths[index]) if source == "path" else None)


@pytest.mark.skipif(not (BUILD / "bin" / "unpack-seek").exists(), reason="unpack-seek is not built")
@pytest.mark.parametrize("index", ["intact", "destroyed"])
def test_the_report_is_unpack_seeks(damaged, index):
    plain, layout, paths, index_offset = damaged
    path = paths[index]
    program = subprocess.run([str(BUILD / "bin" / "unpack-seek"), "--salvage", str(path)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out = io.BytesIO()
    report = unpack.salvage(path, out)
    assert program.returncode == 1 and program.stdout == out.getvalue()
    prefix = f"unpack-seek: {path}: "
    assert program.stderr.decode() == "".join(f"{prefix}{line}\n" for line in str(report).split("\n"))


def test_a_sound_file_is_salvaged_whole(samples, tmp_path):
    s = samples["streams"]
    out = io.BytesIO()
    report = unpack.salvage(s.path, out)
    assert out.getvalue() == s.plain and report.complete and report.lost == 0 and str(report) == ""


def test_what_cannot_be_salvaged_raises(samples, tmp_path):
    target = tmp_path / "saved"
    target.write_bytes(b"kept")
    plain_text = tmp_path / "plain.txt"
    plain_text.write_bytes(b"plain text, long enough to be looked at")
    with pytest.raises(unpack.NotXzFileError) as raised:
        unpack.salvage(plain_text, target)
    assert raised.value.filename == str(plain_text)
    assert target.read_bytes() == b"kept"  # not truncated for nothing
    sound = tmp_path / "sound.xz"
    sound.write_bytes(samples["blocks"].xz)
    with pytest.raises(ValueError, match="is the file being salvaged"):
        unpack.salvage(sound, tmp_path / "." / "sound.xz")
    with open(sound, "rb") as f, pytest.raises(ValueError, match="is the file being salvaged"):
        unpack.salvage(f, str(sound))
    assert sound.read_bytes() == samples["blocks"].xz
    with pytest.raises(IsADirectoryError):
        unpack.salvage(tmp_path, io.BytesIO())

    class Unseekable(io.RawIOBase):
        def readable(self):
            return True

    with pytest.raises(unpack.UnpackError, match="cannot seek"):
        unpack.salvage(Unseekable(), io.BytesIO())
    with pytest.raises(TypeError):
        unpack.salvage(samples["blocks"].path, object())
