#!/bin/bash
# test.sh - build everything and run every test.
#
# Installs missing Debian packages first (when run as root), then configures,
# builds and runs the test suite with CTest. Each later stage of CI adds its
# own build directory below build/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs"
