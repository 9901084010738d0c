"""Checkpoint indexes from Python: unpack.checkpoint() writes FILE.ckpt,
unpack.open() and unpack.info() use it (or the one given, or none), every
read through it equals the data, an index that does not match is a warning
(beside the file) or an error (given), and unpack.dask gives a partition
per stretch of a single-block file."""
import json
import os
import shutil
import subprocess
import warnings

import pytest

import unpack
from conftest import BUILD, make_xz, needs_seek, text

pytestmark = [needs_seek, pytest.mark.skipif(not unpack._binding.HAVE_CHECKPOINTS,
                                             reason="the library has no checkpoint indexes")]

MiB = 1 << 20


@pytest.fixture(scope="module")
def single(tmp_path_factory):
    """(folder, path, data): a file of one block of about 6 MiB of lines, its
    index beside it, a checkpoint every MiB."""
    folder = tmp_path_factory.mktemp("checkpoints")
    data = text(29, 6 * MiB)
    path = folder / "one.xz"
    path.write_bytes(make_xz(data, "--chunk-size", "256K"))
    report = unpack.checkpoint(path, every=MiB)
    assert report.path == str(path) + ".ckpt"
    return folder, path, data, report


def test_checkpoint_reports_what_it_wrote(single):
    folder, path, data, report = single
    assert report.checkpoints >= 4 and report.blocks == report.blocks_with_checkpoints == 1
    assert report.index_size == os.path.getsize(report.path)
    assert report.uncompressed_size == len(data) and report.compressed_size == os.path.getsize(path)
    seen = []
    other = unpack.checkpoint(path, folder / "budget.ckpt", budget=50, progress=lambda d, t: seen.append((d, t)))
    assert other.index_size <= other.compressed_size / 2
    assert seen and all(t == other.compressed_size for _, t in seen)
    assert [d for d, _ in seen] == sorted(d for d, _ in seen) and seen[-1][0] > other.compressed_size // 2
    with pytest.raises(unpack.CancelledError, match="Cancelled"):
        unpack.checkpoint(path, folder / "cancelled.ckpt", progress=lambda d, t: False)
    assert not (folder / "cancelled.ckpt").exists()
    for bad in ({"budget": 0}, {"every": 1000}, {"budget": 5, "every": MiB}):
        with pytest.raises(ValueError):
            unpack.checkpoint(path, folder / "x.ckpt", **bad)


def test_info_reports_the_index_as_unpack_seek_lists_it(single):
    folder, path, data, report = single
    layout = unpack.info(path)
    assert layout.checkpoint_index_size == report.index_size
    assert len(layout.checkpoints) == report.checkpoints
    assert all(c.block == 1 for c in layout.checkpoints)
    program = BUILD / "bin" / "unpack-seek"
    document = subprocess.run([str(program), "--list", "--json", str(path)], stdout=subprocess.PIPE,
                              check=True)
    assert json.loads(document.stdout) == {"files": [layout.to_dict()]}
    table = subprocess.run([str(program), "--list", str(path)], stdout=subprocess.PIPE, check=True)
    assert table.stdout.decode() == str(layout) + "\n"
    assert unpack.info(path, checkpoints=False).checkpoints is None


@pytest.mark.parametrize("threads", [1, 3])
def test_reads_through_the_index_equal_the_data(single, threads):
    folder, path, data, report = single
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with unpack.open(path, threads=threads) as f:
            assert f.read() == data
            for offset, length in ((0, 10), (len(data) * 4 // 5, MiB), (3 * MiB - 7, 2 * MiB + 9),
                                   (len(data) - 100, 1000)):
                f.seek(offset)
                assert f.read(length) == data[offset:offset + length]
        with unpack.open(path, "rt", encoding="utf-8", threads=threads) as f:
            assert f.readlines() == data.decode().splitlines(keepends=True)


def test_an_index_that_does_not_match(single, tmp_path):
    folder, path, data, report = single
    copy = tmp_path / "copy.xz"
    shutil.copyfile(path, copy)
    # Beside the file: another file's index, a warning, the right bytes.
    other = tmp_path / "other.xz"
    other.write_bytes(make_xz(text(30, 3 * MiB)))
    unpack.checkpoint(other, tmp_path / "copy.xz.ckpt", every=MiB)
    with pytest.warns(unpack.CheckpointWarning, match="does not match the file"):
        f = unpack.open(copy)
    with f:
        f.seek(5 * MiB)
        assert f.read(100) == data[5 * MiB:5 * MiB + 100]
    with pytest.warns(unpack.CheckpointWarning):
        assert unpack.info(copy).checkpoints is None
    # Given: an error; not given (False): nothing said.
    with pytest.raises(unpack.UnpackError, match="does not match the file"):
        unpack.open(copy, checkpoints=tmp_path / "copy.xz.ckpt")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        unpack.open(copy, checkpoints=False).close()
        with unpack.open(copy, checkpoints=(folder / "one.xz.ckpt").read_bytes()) as f:
            f.seek(4 * MiB)
            assert f.read(10) == data[4 * MiB:4 * MiB + 10]
    # Building over another file's index is refused, unless overwrite.
    with pytest.raises(FileExistsError):
        unpack.checkpoint(copy)
    assert unpack.checkpoint(copy, overwrite=True, every=MiB).checkpoints >= 4


def test_dask_gives_a_partition_per_stretch(single):
    dask = pytest.importorskip("dask")
    import unpack.dask

    folder, path, data, report = single
    with dask.config.set(scheduler="sync"):
        parts = unpack.dask.read_bytes(str(path))
        assert parts.npartitions == report.checkpoints + 1
        assert b"".join(parts.compute()) == data
        lines = unpack.dask.read_text(str(path))
        assert lines.npartitions == report.checkpoints + 1
        assert lines.compute() == data.decode().splitlines(keepends=True)
        assert unpack.dask.read_text(str(path), blocks_per_partition=2).npartitions == (report.checkpoints + 2) // 2
