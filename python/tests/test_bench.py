"""bench/python_bench.py runs once on small files (a check that it works, not
a measurement)."""
import os
import subprocess
import sys
from pathlib import Path

from conftest import BUILD, needs_seek

TOP = Path(__file__).resolve().parents[2]


@needs_seek
def test_python_bench_runs_quickly():
    run = subprocess.run([sys.executable, str(TOP / "bench" / "python_bench.py"), str(BUILD), "--quick"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
    assert run.returncode == 0, run.stderr[-2000:]
    for title in ("read() of a whole", "by seeking", "A tar listing", "decompress() call",
                  "Ctrl-C", "Dask: read_text"):
        assert title in run.stdout
