"""unpack.dask on a LocalCluster of two worker processes: one partition per
block, every line once and in order, as a plain read gives them.

Worker processes start by importing the main module again: this file only
defines things at import, and runs pytest on itself under its __main__
guard."""
import io
import sys

import pytest

import unpack
from conftest import make_xz, needs_seek, text

pytestmark = needs_seek
distributed = pytest.importorskip("distributed")
import unpack.dask  # noqa: E402


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=":0") as cluster, \
            distributed.Client(cluster) as c:
        yield c


@pytest.fixture(scope="module")
def texts(tmp_path_factory):
    """A file of 14 blocks whose first boundary falls right after a line's
    end and whose others fall inside lines (one line spans three blocks),
    a file of one block, and their contents."""
    folder = tmp_path_factory.mktemp("dask")
    block = 20_000
    head = b"x" * (block - 1) + b"\n"                 # a line ends at the boundary
    long_line = b"long " * 9000 + b"\n"                # crosses two boundaries
    plain = head + text(11, 150_000) + long_line + text(12, 50_000) + b"last line, no newline"
    many = folder / "many.xz"
    many.write_bytes(make_xz(plain, "--block-size", str(block), "--size-fields"))
    one_plain = b"single\nblock\n"
    one = folder / "one.xz"
    one.write_bytes(make_xz(one_plain))
    return many, plain, one, one_plain


def lines_of(data):
    return data.decode().splitlines(keepends=True)


def test_read_text_one_partition_per_block(client, texts):
    many, plain, one, one_plain = texts
    blocks = len(unpack.info(many).blocks)
    assert blocks == -(-len(plain) // 20_000) > 10
    bag = unpack.dask.read_text(str(many))
    assert bag.npartitions == blocks
    assert bag.count().compute() == len(lines_of(plain))
    assert bag.compute() == lines_of(plain)
    # Each partition holds the lines that start in it; the line that starts
    # right on the first boundary goes with the partition before it.
    parts = [client.compute(part).result() for part in bag.to_delayed()]
    assert parts[0] == lines_of(plain)[:2] and parts[0][0] == "x" * 19_999 + "\n"
    assert parts[1][0] == lines_of(plain)[2]
    long_line = "long " * 9000 + "\n"
    starts_in = plain.find(long_line.encode()) // 20_000
    holding = [i for i, part in enumerate(parts) if long_line in part]
    assert holding == [starts_in] and parts[starts_in + 1] == []  # a block inside the line


def test_read_text_groups_blocks_and_files(client, texts, tmp_path):
    many, plain, one, one_plain = texts
    bag = unpack.dask.read_text([str(many), str(one)], blocks_per_partition=4)
    assert bag.npartitions == -(-len(unpack.info(many).blocks) // 4) + 1
    assert bag.compute() == lines_of(plain) + lines_of(one_plain)
    glob = unpack.dask.read_text(str(many.parent / "*.xz"), blocks_per_partition=100)
    assert glob.npartitions == 2


def test_line_ends_as_a_text_read_gives_them(client, tmp_path):
    """"\r\n" and a lone "\r" end lines as "\n"; other characters that
    str.splitlines() would split at do not."""
    plain = ("a\r\nb\rc\fd\u2028e\x85f\n" * 3000).encode()
    path = tmp_path / "line-ends.xz"
    path.write_bytes(make_xz(plain, "--block-size", "10000", "--size-fields"))
    with open(tmp_path / "line-ends.txt", "wb") as f:
        f.write(plain)
    with open(tmp_path / "line-ends.txt", encoding="utf-8", newline=None) as f:
        expected = list(f)
    assert unpack.dask.read_text(str(path)).compute() == expected


@pytest.mark.parametrize("piece", [1, 7, 4096])
def test_lines_read_in_pieces(monkeypatch, tmp_path, piece):
    """A task reads, decodes and splits its blocks in pieces: lines, "\r\n"
    and multi-byte characters that straddle pieces come out whole, and a
    line end other than "\n" first met after some pieces still ends lines
    as a text read does (the tasks run in this process here)."""
    monkeypatch.setattr(unpack.dask, "_PIECE", piece)
    only_newlines = ("h\u00e9llo w\u00f6rld \u20ac " * 3 + "\n") * 300 + "no end"
    later_returns = only_newlines[:-6] + "tail\r\nx\ry\n" + "\u20ac euro\n" * 200
    for name, content in (("newlines", only_newlines), ("returns", later_returns)):
        plain = content.encode()
        path = tmp_path / (name + ".xz")
        path.write_bytes(make_xz(plain, "--block-size", "3000", "--size-fields"))
        expected = list(io.TextIOWrapper(io.BytesIO(plain), encoding="utf-8", newline=None))
        assert unpack.dask.read_text(str(path)).compute(scheduler="sync") == expected, name


@pytest.fixture(scope="module")
def table(tmp_path_factory):
    """A CSV file of 14 blocks (rows cross every boundary) with a line before
    its header row, and its rows."""
    rows = [f"{i},{'x' * (i % 37)},{i * 0.5}" for i in range(40_000)]
    plain = ("# exported by hand\nnumber,name,half\n" + "\n".join(rows) + "\n").encode()
    path = tmp_path_factory.mktemp("csv") / "table.csv.xz"
    path.write_bytes(make_xz(plain, "--block-size", str(-(-len(plain) // 14)), "--size-fields"))
    return path, rows


def test_read_csv_one_partition_per_block(client, table):
    pandas = pytest.importorskip("pandas")
    path, rows = table
    frame = unpack.dask.read_csv(str(path), skiprows=1)
    assert frame.npartitions == 14 and list(frame.columns) == ["number", "name", "half"]
    got = frame.compute()
    expected = pandas.read_csv(io.StringIO("number,name,half\n" + "\n".join(rows) + "\n"))
    assert got.reset_index(drop=True).equals(expected)
    assert frame.number.sum().compute() == sum(range(40_000))
    with pytest.raises(ValueError, match="nrows"):
        unpack.dask.read_csv(str(path), nrows=5)


def test_register_in_the_client_reaches_the_workers(client, table):
    """register() in the client (the workers never call it) lets Dask's own
    readers take compression="unpack" on every worker."""
    pytest.importorskip("pandas")
    import dask.dataframe
    import unpack.fsspec

    path, rows = table
    unpack.fsspec.register()
    frame = dask.dataframe.read_csv(str(path), compression="unpack", blocksize=None, skiprows=1)
    assert len(frame.compute()) == len(rows)
    assert all(client.run(lambda: "unpack" in __import__("fsspec").compression.compr).values())


def test_read_bytes(client, texts):
    many, plain, one, one_plain = texts
    bag = unpack.dask.read_bytes(str(many), blocks_per_partition=5)
    assert bag.npartitions == -(-len(unpack.info(many).blocks) // 5)
    assert b"".join(bag.compute()) == plain


if __name__ == "__main__":
    sys.exit(pytest.main([__file__, "-q"]))
