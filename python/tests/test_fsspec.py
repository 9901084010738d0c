"""The fsspec compression "unpack": files opened through fsspec, local and
in memory, and a Dask reader that takes compression=."""
import io

import pytest

import unpack
import unpack.fsspec

fsspec = pytest.importorskip("fsspec")


@pytest.fixture(scope="module", autouse=True)
def registered():
    unpack.fsspec.register()
    unpack.fsspec.register()  # again: harmless


def test_round_trip(samples, tmp_path):
    s = samples["streams"]
    with fsspec.open(str(s.path), "rb", compression="unpack") as f:
        assert f.read() == s.plain
    with fsspec.open(str(s.path), "rt", compression="unpack", encoding="utf-8") as f:
        assert list(f) == s.plain.decode().splitlines(keepends=True)
    # A filesystem without descriptors: the memory one.
    with fsspec.open("memory://data/blocks.xz", "wb") as f:
        f.write(samples["blocks"].xz)
    with fsspec.open("memory://data/blocks.xz", "rb", compression="unpack") as f:
        plain = samples["blocks"].plain
        if f.seekable():
            f.seek(300_000)
            assert f.read(1000) == plain[300_000:301_000]
            f.seek(0)
        assert f.read() == plain
    with pytest.raises(ValueError):  # reading only (fsspec truncates the file first)
        fsspec.open(str(tmp_path / "new.xz"), "wb", compression="unpack").open()


def test_inferred_from_the_name_when_asked(samples, tmp_path):
    unpack.fsspec.register(xz_extension=True)
    try:
        with fsspec.open(str(samples["one-block"].path), "rb", compression="infer") as f:
            assert isinstance(f, unpack.UnpackFile) and f.read() == samples["one-block"].plain
    finally:
        fsspec.utils.compressions.pop("xz", None)


def test_dask_bag_read_text_takes_it(samples):
    dask_bag = pytest.importorskip("dask.bag")
    s = samples["blocks"]
    lines = dask_bag.read_text(str(s.path), compression="unpack").compute(scheduler="sync")
    assert lines == s.plain.decode().splitlines(keepends=True)
