# SPDX-License-Identifier: MIT
"""setuptools' build backend, run on a copy of the source directory.

setuptools writes build/ and clipstore.egg-info/ next to the sources; a
checkout that the user cannot write (a system-wide clone, a read-only
mount) would fail there. Each hook therefore runs in a fresh temporary copy
and only its result lands where the frontend asked.
"""

import os
import shutil
import tempfile

from setuptools import build_meta as _setuptools

_LEFT_OUT = shutil.ignore_patterns("build", "*.egg-info", "__pycache__")


def _in_a_copy(hook):
    def run(output_directory, *args, **kwargs):
        output_directory = os.path.abspath(output_directory)
        source = os.getcwd()
        with tempfile.TemporaryDirectory(prefix="clipstore-build-") as scratch:
            copy = os.path.join(scratch, "source")
            # Plain copies: a read-only file or directory stays writable here.
            shutil.copytree(source, copy, ignore=_LEFT_OUT,
                            copy_function=shutil.copyfile)
            for directory, _, _ in os.walk(copy):
                os.chmod(directory, 0o700)
            os.chdir(copy)
            try:
                return hook(output_directory, *args, **kwargs)
            finally:
                os.chdir(source)

    run.__name__ = hook.__name__
    return run


get_requires_for_build_wheel = _setuptools.get_requires_for_build_wheel
get_requires_for_build_sdist = _setuptools.get_requires_for_build_sdist
prepare_metadata_for_build_wheel = _in_a_copy(
    _setuptools.prepare_metadata_for_build_wheel)
build_wheel = _in_a_copy(_setuptools.build_wheel)
build_sdist = _in_a_copy(_setuptools.build_sdist)
