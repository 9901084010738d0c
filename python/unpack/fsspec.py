"""unpack as an fsspec compression.

    import fsspec, unpack.fsspec
    unpack.fsspec.register()
    with fsspec.open("logs/2024.txt.xz", "rt", compression="unpack") as f:
        for line in f: ...

After register(), every reader built on fsspec that takes compression=
(dask.bag.read_text, dask.dataframe.read_csv with blocksize=None, and so on)
accepts "unpack". The file fsspec hands over is read through its index when
it can seek (so seeking decodes only the blocks needed), as a stream
otherwise. fsspec is imported only when register() is called.
"""

from . import _file

NAME = "unpack"


def _open(infile, mode="rb", **kwargs):
    # fsspec passes "r" or "rb" (it adds its own text wrapper for "rt").
    if "r" not in mode or any(c in mode for c in "wax+"):
        raise ValueError(f"compression {NAME!r} reads only, not mode {mode!r}")
    return _file.open(infile, "rb", threads=kwargs.get("threads"),
                      memory_budget=kwargs.get("memory_budget"))


def register(*, xz_extension=False):
    """Registers the compression "unpack" with fsspec (again is harmless).
    With xz_extension=True, compression="infer" also picks it for names
    ending in .xz."""
    from fsspec.compression import register_compression

    register_compression(NAME, _open, ["xz"] if xz_extension else [], force=True)
