#!/usr/bin/env bash
# Installs what the build needs, builds the program and its tests, and runs every test: on Qt 5,
# the build the package is made from, then on Qt 6 (without the benchmarks, which the Qt 5 build
# has built), so that the same sources stay good on both. On two cores, built and tested: Qt 5
# in about 155 s, Qt 6 in about 210 s.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# The window's fonts decide whether every label text fits; openssl makes the tests' certificate.
ensure_packages "${build_packages[@]}" "${qt6_packages[@]}" fonts-dejavu-core openssl
ensure_runtime_dir
trap '[ -z "$private_runtime_dir" ] || rm -rf "$private_runtime_dir"' EXIT

began=$SECONDS
build "$harvelin_root/build" "${test_build_flags[@]}"
(cd "$harvelin_root/build" && ctest --output-on-failure -j "$(nproc)")
echo "Qt 5: built and tested in $((SECONDS - began)) s"

began=$SECONDS
build "$harvelin_root/build-qt6" -DHARVELIN_QT_MAJOR=6 -DHARVELIN_BUILD_BENCH=OFF "${test_build_flags[@]}"
(cd "$harvelin_root/build-qt6" && ctest --output-on-failure -j "$(nproc)")
echo "Qt 6: built and tested in $((SECONDS - began)) s"
