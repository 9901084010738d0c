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

A Dask cluster's workers are other processes: register() called while a
distributed client is active (or given one) registers the compression on
every worker of its cluster too, those that join later included. Workers
started with `--preload unpack.fsspec` register it themselves.
unpack.dask's functions need none of this.
"""

from typing import Any, Optional

from . import _file

NAME = "unpack"


def _open(infile: Any, mode: str = "rb", **kwargs: Any) -> Any:
    # fsspec passes "r" or "rb" (it adds its own text wrapper for "rt").
    if "r" not in mode or any(c in mode for c in "wax+"):
        raise ValueError(f"compression {NAME!r} reads only, not mode {mode!r}")
    return _file.open(infile, "rb", threads=kwargs.get("threads"),
                      memory_budget=kwargs.get("memory_budget"))


def register(client: Any = None, *, xz_extension: bool = False) -> None:
    """Registers the compression "unpack" with fsspec (again is harmless).
    With xz_extension=True, compression="infer" also picks it for names
    ending in .xz.

    client: a dask.distributed Client whose workers should have it too;
    None for the current client, when there is one."""
    from fsspec.compression import register_compression

    register_compression(NAME, _open, ["xz"] if xz_extension else [], force=True)
    if client is _NO_CLIENT:
        return
    client = client if client is not None else _current_client()
    if client is not None:
        plugin = _Registration(xz_extension)
        register_plugin = getattr(client, "register_plugin", None) or client.register_worker_plugin
        register_plugin(plugin, name="unpack.fsspec.register")


def _current_client() -> Optional[Any]:
    import sys

    if "distributed" not in sys.modules:
        return None
    from distributed import get_client

    try:
        return get_client()
    except ValueError:  # no client
        return None


class _Registration:
    """A worker plugin (distributed calls setup on every worker, now and
    when one joins) that registers the compression there."""

    def __init__(self, xz_extension: bool = False) -> None:
        self.xz_extension = xz_extension

    def setup(self, worker: Any) -> None:
        register(_NO_CLIENT, xz_extension=self.xz_extension)


_NO_CLIENT = False  # register() on a worker: not again for its client


def dask_setup(worker: Any) -> None:
    """For `dask worker --preload unpack.fsspec`."""
    register(_NO_CLIENT)
