"""Builds the module _decisiontree with the project's own CMake build (the option
DECISIONTREE_PYTHON), and puts show-tree beside the package as _showtree.py for export_text()."""
import os
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.build_py import build_py

ROOT = os.path.dirname(os.path.abspath(__file__))


def version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(decisiontree VERSION ([0-9.]+)", f.read()).group(1)


class CMakeBuild(build_ext):
    """The extension as CMake builds it, for the Python that runs this."""

    def build_extension(self, ext):
        import pybind11
        build = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        os.makedirs(build, exist_ok=True)
        subprocess.run(["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                        "-DDECISIONTREE_PYTHON=ON", "-DDECISIONTREE_TESTS=OFF",
                        "-DPython_EXECUTABLE=" + sys.executable,
                        "-Dpybind11_DIR=" + pybind11.get_cmake_dir()], check=True)
        subprocess.run(["cmake", "--build", build, "--target", "_decisiontree", "-j",
                        str(os.cpu_count() or 2)], check=True)
        built = os.path.join(build, "python", "decisiontree",
                             os.path.basename(self.get_ext_filename(ext.name)))
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(built, target)


class WithShowTree(build_py):
    def run(self):
        super().run()
        shutil.copyfile(os.path.join(ROOT, "scripts", "show-tree"),
                        os.path.join(self.build_lib, "decisiontree", "_showtree.py"))


setup(version=version(), ext_modules=[Extension("decisiontree._decisiontree", sources=[])],
      cmdclass={"build_ext": CMakeBuild, "build_py": WithShowTree})
