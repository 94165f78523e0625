#!/usr/bin/env bash
# Builds Tavrin and runs what was asked for:
#   ./build.sh demo    build, then run the demo program
#   ./build.sh test    build, then run every test suite (CTest)
#   ./build.sh bench   build the benchmarks in Release mode, then run them
#   ./build.sh wheel   build the Python package (a wheel) into build-py/dist
#   ./build.sh test-shared   build, then run the lock suites and every suite on a distributed
#                      file system started here (tests/shared/lane.sh; root, /dev/fuse):
#                      MooseFS, or TAVRIN_SHARED_FS=glusterfs or cephfs (the lane's options)
#   ./build.sh kill-test  build, then kill 1,000 journaled writers (TAVRIN_KILL_TEST_RUNS)
# Installs what is missing from Debian's packages when it can (as root, or through sudo),
# and says what to install when it cannot. Build output goes to build*/build.log, which is
# shown when the build fails.
set -euo pipefail
cd "$(dirname "$0")"

usage() { echo "usage: $0 [demo|test|test-shared|bench|wheel|kill-test]   (default: demo)" >&2; }

what="${1:-demo}"
case "$what" in
  demo|test|test-shared|bench|wheel|kill-test) ;;
  -h|--help|help) usage; exit 0 ;;
  *) usage; exit 2 ;;
esac
jobs="$(nproc 2>/dev/null || echo 2)"

have_header() { [ -f "/usr/include/$1" ] || [ -f "/usr/local/include/$1" ]; }

install_packages() {
  [ "$#" -gt 0 ] || return 0
  local runner=()
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then runner=(sudo); else
      echo "Please install: $*" >&2
      return 1
    fi
  fi
  if ! command -v apt-get >/dev/null 2>&1; then
    echo "Please install: $*" >&2
    return 1
  fi
  echo "Installing from Debian's packages: $* (this can take a minute)..." >&2
  "${runner[@]}" apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive "${runner[@]}" apt-get install -y -qq "$@" >/dev/null
}

ensure_prerequisites() {
  local need=()
  command -v cmake >/dev/null 2>&1 || need+=(cmake)
  command -v g++ >/dev/null 2>&1 || need+=(g++)
  command -v make >/dev/null 2>&1 || need+=(make)
  if [ "$what" != demo ]; then
    have_header gtest/gtest.h || need+=(libgtest-dev)
    have_header benchmark/benchmark.h || need+=(libbenchmark-dev)
  fi
  if [ "$what" = test ] || [ "$what" = test-shared ] || [ "$what" = kill-test ]; then
    command -v pkg-config >/dev/null 2>&1 || need+=(pkg-config)
  fi
  install_packages "${need[@]}"
  # Third-party DBF readers and writers that some tests exchange files with; optional.
  if [ "$what" = test ] && ! /usr/bin/python3 -c 'import dbfread' 2>/dev/null; then
    install_packages python3-dbfread python3-dbf dbview || true
  fi
  if [ "$what" = test ] && ! perl -MXBase -e 1 2>/dev/null; then
    install_packages libdbd-xbase-perl || true
  fi
  if [ "$what" = test ] && ! command -v ogr2ogr >/dev/null 2>&1; then
    install_packages gdal-bin || true
  fi
  # LibreOffice's dBase reader is tested only where LibreOffice is installed already (it is
  # some hundreds of megabytes): libreoffice-calc-nogui and libreoffice-base-drivers.
  if [ "$what" = test ] && ! command -v soffice >/dev/null 2>&1; then
    echo "LibreOffice is not installed: its tests are skipped (install libreoffice-calc-nogui" \
         "and libreoffice-base-drivers to run them)." >&2
  fi
  # The engines the peer benchmark compares Tavrin with; optional, skipped without them.
  if [ "$what" = bench ]; then
    local peers=()
    have_header sqlite3.h || peers+=(libsqlite3-dev)
    have_header lmdb.h || peers+=(liblmdb-dev)
    install_packages "${peers[@]}" || true
  fi
}

# Configures and builds quietly; the whole output is in DIR/build.log, shown on failure.
configure_and_build() {
  local dir="$1"; shift
  mkdir -p "$dir"
  local log="$dir/build.log"
  echo "Building in $dir (output in $log)..." >&2
  if ! { cmake -S . -B "$dir" "$@" && cmake --build "$dir" -j "$jobs"; } >"$log" 2>&1; then
    cat "$log" >&2
    echo "Build failed; the output above is also in $log." >&2
    exit 1
  fi
}

# The Python package: Debian's interpreter (not another python3 first on PATH), pybind11 and
# the offline wheel builder. Says why and returns 1 when they cannot be had.
PYTHON=/usr/bin/python3
python_prerequisites() {
  local need=()
  [ -x "$PYTHON" ] || need+=(python3)
  have_header pybind11/pybind11.h || need+=(pybind11-dev)
  "$PYTHON" -c 'import sysconfig, os, sys; sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' 2>/dev/null || need+=(python3-dev)
  "$PYTHON" -c 'import build' 2>/dev/null || need+=(python3-build)
  "$PYTHON" -c 'import wheel, setuptools' 2>/dev/null || need+=(python3-wheel python3-setuptools)
  "$PYTHON" -c 'import ensurepip, venv' 2>/dev/null || need+=(python3-venv)
  if [ "$what" = test ]; then
    "$PYTHON" -c 'import pytest' 2>/dev/null || need+=(python3-pytest)
  fi
  if [ "${#need[@]}" -gt 0 ] && ! install_packages "${need[@]}"; then
    echo "The Python package needs: ${need[*]}" >&2
    return 1
  fi
}

# Builds the engine library (position-independent, Release) in build-py, then the wheel
# from python/ with setuptools, offline, into build-py/dist.
build_wheel() {
  configure_and_build build-py -DCMAKE_BUILD_TYPE=Release -DTAVRIN_TESTS=OFF -DTAVRIN_EXAMPLES=OFF
  rm -rf build-py/dist
  echo "Building the Python wheel (output in build-py/wheel.log)..." >&2
  if ! (cd python && TAVRIN_BUILD_DIR="$PWD/../build-py" \
        "$PYTHON" -m build --wheel --no-isolation --outdir ../build-py/dist) \
        >build-py/wheel.log 2>&1; then
    cat build-py/wheel.log >&2
    echo "The wheel build failed; the output above is also in build-py/wheel.log." >&2
    exit 1
  fi
  ls build-py/dist/tavrin-*.whl
}

# A fresh venv that sees Debian's packages (pytest, dbfread, pandas), with the wheel
# installed from the file alone, no registry.
make_venv() {
  rm -rf build-py/venv
  "$PYTHON" -m venv --system-site-packages build-py/venv
  build-py/venv/bin/python -m pip install --no-index --no-deps --quiet build-py/dist/tavrin-*.whl
}

# The pytest suite against the installed wheel, run from outside the source tree so that
# `import tavrin` finds the installed package. pytest's exit 5 (no test collected, as when
# every test is deselected) is no failure.
python_suite() {
  if ! python_prerequisites; then
    echo "Python package tests skipped: the packages above are missing." >&2
    return 0
  fi
  build_wheel >/dev/null
  make_venv
  local src="$PWD" scratch rc=0
  scratch="$(mktemp -d)"
  (cd "$scratch" && "$src/build-py/venv/bin/python" -m pytest -p no:cacheprovider -q \
     --rootdir "$src/python" "$src/python/tests") || rc=$?
  rm -rf "$scratch"
  if [ "$rc" -eq 5 ]; then echo "pytest collected no test." >&2; rc=0; fi
  return "$rc"
}

ensure_prerequisites
case "$what" in
  demo)
    configure_and_build build -DTAVRIN_TESTS=OFF
    exec ./build/demo
    ;;
  test)
    configure_and_build build -DTAVRIN_TESTS=ON
    ctest --test-dir build --output-on-failure -j "$jobs"
    echo "== Python package (pytest)"
    python_suite
    ;;
  wheel)
    python_prerequisites || exit 1
    build_wheel
    ;;
  test-shared)
    # The build of `test`, so that after it nothing is built again. Exit 77 when the lane
    # cannot run here, with the reason.
    configure_and_build build -DTAVRIN_TESTS=ON
    exec bash tests/shared/lane.sh build
    ;;
  kill-test)
    configure_and_build build -DTAVRIN_TESTS=ON
    TAVRIN_KILL_TEST_RUNS="${TAVRIN_KILL_TEST_RUNS:-1000}" \
      ./build/tests/tavrin_composite_tests --gtest_filter='JournalKill.*'
    ;;
  bench)
    configure_and_build build-bench -DCMAKE_BUILD_TYPE=Release -DTAVRIN_TESTS=OFF -DTAVRIN_BENCH=ON
    for b in build-bench/bench/bench_*; do [ -x "$b" ] && "$b"; done
    # The Python package against python3-dbfread; skipped when either cannot be had.
    if python_prerequisites && { "$PYTHON" -c 'import dbfread' 2>/dev/null ||
                                 install_packages python3-dbfread; }; then
      build_wheel >/dev/null
      make_venv
      build-py/venv/bin/python bench/python/bench_dbfread.py
    else
      echo "Python benchmark skipped: it needs the Python package and python3-dbfread." >&2
    fi
    ;;
esac
