"""Builds the extension vorpel._vorpel with the project's CMake build (see pyproject.toml for why)."""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


def project_version():
    # One version for the C++ project and the Python package: the one in project().
    text = (ROOT / "CMakeLists.txt").read_text()
    found = re.search(r"project\(\s*vorpel\b[^)]*?\bVERSION\s+([0-9.]+)", text)
    if found is None:
        raise RuntimeError("CMakeLists.txt: no VERSION in project(vorpel ...)")
    return found.group(1)


class CMakeExtension(Extension):
    def __init__(self, name, target):
        super().__init__(name, sources=[])
        self.target = target


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        import pybind11

        # A fresh build every time: an installed module must never mix objects of two source states.
        build_dir = Path(self.build_temp).resolve() / "cmake"
        shutil.rmtree(build_dir, ignore_errors=True)
        build_dir.mkdir(parents=True)
        cmake = shutil.which("cmake")
        if cmake is None:
            raise RuntimeError("building vorpel needs CMake >= 3.20 and a C++20 compiler "
                               "(on Debian: apt-get install cmake g++ python3-dev)")
        configure = [
            cmake, "-S", str(ROOT), "-B", str(build_dir),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DVORPEL_BUILD_PYTHON=ON",
            "-DVORPEL_BUILD_TESTS=OFF",
            f"-DPython_EXECUTABLE={sys.executable}",
            f"-Dpybind11_DIR={pybind11.get_cmake_dir()}",
        ]
        subprocess.run(configure, check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        subprocess.run([cmake, "--build", str(build_dir), "--target", ext.target, "-j", jobs], check=True)

        built = next((build_dir / "python").glob(ext.target + "*.so"), None)
        if built is None:
            raise RuntimeError(f"CMake built no {ext.target} module in {build_dir / 'python'}")
        destination = Path(self.get_ext_fullpath(ext.name))
        destination.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, destination)


setup(
    version=project_version(),
    ext_modules=[CMakeExtension("vorpel._vorpel", target="_vorpel")],
    cmdclass={"build_ext": CMakeBuild},
    # Beside the C++ build folders (ignored by git), not inside the README's build/.
    options={"build": {"build_base": "build-python"}, "egg_info": {"egg_base": "build-python"}},
)
