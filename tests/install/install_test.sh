#!/usr/bin/env bash
# Installs the build tree into a scratch prefix, then builds the quickstart against what was
# installed, once through the CMake package and once through pkg-config, and runs both.
#   install_test.sh BUILD_DIR SOURCE_DIR SCRATCH_DIR [C_FLAGS]
# C_FLAGS are the build's own (say -m32), so the quickstart is built for the same target.
set -euo pipefail
build="$1" source="$2" scratch="$3" cflags="${4:-}"
rm -rf "$scratch"
mkdir -p "$scratch/run-cmake" "$scratch/run-pkg-config"
prefix="$scratch/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

for f in include/tavrin.h include/tavrin_tools.h include/tavrin.hpp bin/tavrin; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f" >&2; exit 1; }
done

cmake -S "$source/tests/install/consumer" -B "$scratch/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
      -DQUICKSTART_SOURCE="$source/examples/quickstart.c" \
      -DQUICKSTART_HPP_SOURCE="$source/examples/quickstart_hpp.cpp" -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cflags" >/dev/null
cmake --build "$scratch/consumer" >/dev/null
"$scratch/consumer/quickstart" "$scratch/run-cmake" | diff -u "$source/examples/quickstart.expected" -
mkdir -p "$scratch/run-cmake-hpp"
"$scratch/consumer/quickstart_hpp" "$scratch/run-cmake-hpp" | diff -u "$source/examples/quickstart.expected" -
# A program of a user checks those files through the installed tools header, as the tool does.
"$scratch/consumer/check_files" "$scratch/run-cmake" | grep -qx "4 records, 2 memos, 4 keys, tree sound, 0 problems" ||
  { echo "check_files did not find the quickstart's files sound:" >&2; "$scratch/consumer/check_files" "$scratch/run-cmake" >&2; exit 1; }

pc_dir="$(dirname "$(find "$prefix" -name tavrin.pc | head -n 1)")"
command -v pkg-config >/dev/null 2>&1 || { echo "pkg-config missing: that half skipped"; exit 0; }
flags="$(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs tavrin)"
# shellcheck disable=SC2086
cc -std=c99 $cflags -o "$scratch/quickstart-pc" "$source/examples/quickstart.c" $flags
"$scratch/quickstart-pc" "$scratch/run-pkg-config" | diff -u "$source/examples/quickstart.expected" -
# shellcheck disable=SC2086
cc -std=c99 -pedantic -Wall -Werror $cflags -o "$scratch/check_files-pc" \
   "$source/tests/install/consumer/check_files.c" $flags
"$scratch/check_files-pc" "$scratch/run-pkg-config" >/dev/null
echo "installed package builds the quickstarts and the checks (CMake package and pkg-config)"
