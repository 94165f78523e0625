#!/usr/bin/env bash
# Builds Tavrin and runs what was asked for:
#   ./build.sh demo    build, then run the demo program
#   ./build.sh test    build, then run every test suite (CTest)
#   ./build.sh bench   build the benchmarks in Release mode, then run them
#   ./build.sh kill-test  build, then kill 1,000 journaled writers (TAVRIN_KILL_TEST_RUNS)
# Installs what is missing from Debian's packages when it can (as root, or through sudo),
# and says what to install when it cannot. Build output goes to build*/build.log, which is
# shown when the build fails.
set -euo pipefail
cd "$(dirname "$0")"

usage() { echo "usage: $0 [demo|test|bench|kill-test]   (default: demo)" >&2; }

what="${1:-demo}"
case "$what" in
  demo|test|bench|kill-test) ;;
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
  if [ "$what" = test ] || [ "$what" = kill-test ]; then
    command -v pkg-config >/dev/null 2>&1 || need+=(pkg-config)
  fi
  install_packages "${need[@]}"
  # Third-party DBF readers that some tests use to read engine files; optional.
  if [ "$what" = test ] && ! /usr/bin/python3 -c 'import dbfread' 2>/dev/null; then
    install_packages python3-dbfread python3-dbf dbview || true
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

ensure_prerequisites
case "$what" in
  demo)
    configure_and_build build -DTAVRIN_TESTS=OFF
    exec ./build/demo
    ;;
  test)
    configure_and_build build -DTAVRIN_TESTS=ON
    ctest --test-dir build --output-on-failure -j "$jobs"
    ;;
  kill-test)
    configure_and_build build -DTAVRIN_TESTS=ON
    TAVRIN_KILL_TEST_RUNS="${TAVRIN_KILL_TEST_RUNS:-1000}" \
      ./build/tests/tavrin_composite_tests --gtest_filter='JournalKill.*'
    ;;
  bench)
    configure_and_build build-bench -DCMAKE_BUILD_TYPE=Release -DTAVRIN_TESTS=OFF -DTAVRIN_BENCH=ON
    for b in build-bench/bench/bench_*; do [ -x "$b" ] && "$b"; done
    ;;
esac
