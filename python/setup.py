"""pip install --no-build-isolation ./python (offline, once the shared library
is built): the package with libunpack_decoder.so.0 copied beside it.

The library is taken from the environment variable UNPACK_LIBRARY when it
names one, else from beside the package (the layout CMake makes in
<build>/python), else from ../build/lib (the default build folder)."""
import atexit
import os
import re
import shutil
import tempfile

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

HERE = os.path.dirname(os.path.abspath(__file__))
SONAME = "libunpack_decoder.so.0"


def find_library():
    for candidate in (os.environ.get("UNPACK_LIBRARY"),
                      os.path.join(HERE, "unpack", SONAME),
                      os.path.join(HERE, "..", "build", "lib", SONAME)):
        if candidate and os.path.isfile(candidate):
            return os.path.realpath(candidate)
    raise SystemExit(f"{SONAME} not found: build the project first (cmake --build build), "
                     f"or name the library in UNPACK_LIBRARY")


def find_version():
    """The project's version: from the CMake layout's _version.py, else from
    the top CMakeLists.txt."""
    try:
        with open(os.path.join(HERE, "unpack", "_version.py")) as f:
            return re.search(r'"([^"]+)"', f.read()).group(1)
    except OSError:
        with open(os.path.join(HERE, "..", "CMakeLists.txt")) as f:
            return re.search(r"project\(unpack VERSION ([0-9.]+)", f.read()).group(1)


class BuildWithLibrary(build_py):
    """Copies the library and writes _version.py beside the modules."""

    def run(self):
        super().run()
        target = os.path.join(self.build_lib, "unpack")
        shutil.copyfile(find_library(), os.path.join(target, SONAME))
        with open(os.path.join(target, "_version.py"), "w") as f:
            f.write(f'version = "{find_version()}"\n')


class BinaryDistribution(Distribution):
    """The wheel holds a shared object: it is for this platform only."""

    def has_ext_modules(self):
        return True


# setuptools' work folders go to a temporary folder, not into the source tree.
WORK = tempfile.mkdtemp(prefix="unpack-setup-")
atexit.register(shutil.rmtree, WORK, ignore_errors=True)

setup(
    name="unpack",
    version=find_version(),
    description="Fast .xz decoding: parallel, seekable, and split across a Dask cluster",
    license="MIT",
    packages=["unpack"],
    package_data={"unpack": ["py.typed"]},  # the package's type hints are for checkers too
    python_requires=">=3.8",
    extras_require={"fsspec": ["fsspec"], "dask": ["dask[bag,dataframe]", "fsspec"]},
    cmdclass={"build_py": BuildWithLibrary},
    distclass=BinaryDistribution,
    zip_safe=False,
    options={"build": {"build_base": os.path.join(WORK, "build")},
             "egg_info": {"egg_base": WORK}},
)
