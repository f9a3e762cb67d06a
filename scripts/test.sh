#!/usr/bin/env bash
# Installs what the build needs, builds the program and its tests, and runs every test.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# The window's fonts decide whether every label text fits; openssl makes the tests' certificate.
ensure_packages "${build_packages[@]}" fonts-dejavu-core openssl
build "$harvelin_root/build"
ensure_runtime_dir
trap '[ -z "$private_runtime_dir" ] || rm -rf "$private_runtime_dir"' EXIT
cd "$harvelin_root/build"
ctest --output-on-failure -j "$(nproc)"
