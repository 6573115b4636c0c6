"""Builds the kel wheel from the project's CMake build tree.

The extension kel._kel links the host library (kel_host) and the package carries its own copy
of the metered module libfilter_sat.so: both are made by CMake with clang 14 and the LLVM pass
of this repository, which no Python build backend drives. So this build takes them, with the
Python files, from the build tree's python/kel/ (KEL_BUILD_DIR, default ../build from this
folder), after `cmake --build KEL_BUILD_DIR --target python` brings that tree up to date
(KEL_NO_CMAKE_BUILD=1 skips the build, for a tree built elsewhere). The extension must have
been built for the interpreter that runs pip (the build tree's Python_EXECUTABLE).
"""

import glob
import os
import shutil
import subprocess
import sys
import sysconfig

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.dist import Distribution

HERE = os.path.dirname(os.path.abspath(__file__))


def build_tree() -> str:
    tree = os.environ.get("KEL_BUILD_DIR", os.path.join(HERE, os.pardir, "build"))
    return os.path.abspath(tree)


class BuildFromCMakeTree(build_py):
    """build_py that adds the extension and the module of the CMake build tree."""

    def run(self) -> None:
        super().run()
        tree = build_tree()
        if os.environ.get("KEL_NO_CMAKE_BUILD") != "1":
            if not os.path.exists(os.path.join(tree, "CMakeCache.txt")):
                sys.exit(f"kel: no CMake build tree at {tree}: run `cmake --preset release` "
                         "in the repository first, or set KEL_BUILD_DIR")
            subprocess.run(["cmake", "--build", tree, "--target", "python"], check=True)
        package = os.path.join(tree, "python", "kel")
        suffix = sysconfig.get_config_var("EXT_SUFFIX")
        extension = os.path.join(package, "_kel" + suffix)
        if not os.path.exists(extension):
            found = [os.path.basename(p) for p in glob.glob(os.path.join(package, "_kel*.so"))]
            sys.exit(f"kel: {extension} is missing (found {found or 'none'}): the build tree's "
                     f"extension is for another Python than {sys.executable}")
        target = os.path.join(self.build_lib, "kel")
        os.makedirs(target, exist_ok=True)
        for name in ("_kel" + suffix, "libfilter_sat.so", "kel-fork-server"):
            shutil.copy2(os.path.join(package, name), os.path.join(target, name))


class BinaryDistribution(Distribution):
    """The wheel holds a compiled extension: tagged for this platform and Python."""

    def has_ext_modules(self) -> bool:
        return True


setup(cmdclass={"build_py": BuildFromCMakeTree}, distclass=BinaryDistribution)
