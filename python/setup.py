"""Builds the tavrin wheel: the pybind11 module linked against libtavrin.a.

The engine library comes from the CMake build that ./build.sh wheel makes first (build-py/);
TAVRIN_BUILD_DIR names another build directory, which must hold a position-independent
libtavrin.a (the project's CMake build is).
"""
import os
import re

from setuptools import Extension, setup

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BUILD_DIR = os.path.abspath(os.environ.get("TAVRIN_BUILD_DIR", os.path.join(ROOT, "build-py")))
LIBRARY = os.path.join(BUILD_DIR, "libtavrin.a")


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as cmake:
        found = re.search(r"project\(tavrin VERSION ([0-9.]+)", cmake.read())
    return found.group(1) if found else "0.0.0"


if not os.path.exists(LIBRARY):
    raise SystemExit(f"{LIBRARY} is missing: build the engine first (./build.sh wheel does)")

module = Extension(
    "tavrin._tavrin",
    sources=[os.path.join("src", "module.cc")],
    include_dirs=[os.path.join(ROOT, "include")],
    extra_objects=[LIBRARY],
    libraries=["stdc++", "pthread"],
    extra_compile_args=["-std=c++20", "-O2", "-fvisibility=hidden", "-Wall", "-Wextra"],
    language="c++",
    depends=[os.path.join(ROOT, "include", "tavrin.h"), LIBRARY],
)

setup(version=project_version(), ext_modules=[module])
