#!/bin/bash
# SPDX-License-Identifier: MIT
# lint.sh [BUILD_DIR] - clang-tidy and cppcheck over the library's sources,
# and scripts/grep-pipes.sh over the shell scripts.
# Needs a configured build directory for compile_commands.json (default:
# build/default). Any finding fails.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
[ -f "$build/compile_commands.json" ] || cmake --preset default >/dev/null

mapfile -t srcs < <(git ls-files 'zk_utils/libzk-sys/*.cpp')

echo "lint: clang-tidy on ${#srcs[@]} files"
# The compile commands are g++'s; clang does not know some of its warning
# options (-Wno-error=restrict), which is not a finding in our code.
clang-tidy --quiet -p "$build" --extra-arg=-Wno-unknown-warning-option \
	"${srcs[@]}" 2>/dev/null

echo "lint: cppcheck"
# Printf formats are checked by the compiler (-Wformat=2 -Werror) through the
# trace macros, which cppcheck does not expand fully: its own format checks
# would only repeat that, wrongly.
cppcheck --quiet --error-exitcode=1 --std=c++20 --language=c++ \
	--enable=warning,performance,portability \
	--inline-suppr --suppress=missingIncludeSystem \
	--suppress=wrongPrintfScanfArgNum --suppress=invalidPrintfArgType_uint --suppress=invalidPrintfArgType_sint --suppress=invalidPrintfArgType_s --suppress=invalidPrintfArgType_n --suppress=invalidPrintfArgType_p --suppress=invalidPrintfArgType_float \
	-D_GNU_SOURCE -DZKSYS_BUILDING=1 \
	-I zk_utils/libzk-sys -I public/include \
	"${srcs[@]}"
echo "lint: pipes read by grep -q"
scripts/grep-pipes.sh
echo "lint: clean"
