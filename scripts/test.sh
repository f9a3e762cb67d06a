#!/usr/bin/env bash
# Installs what the build needs, builds the program and its tests, and runs every test.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ensure_packages "${build_packages[@]}"
build "$harvelin_root/build"
cd "$harvelin_root/build"
ctest --output-on-failure
