#!/bin/bash
# lint.sh [BUILD_DIR] - clang-tidy and cppcheck over the library's sources.
# Needs a configured build directory for compile_commands.json (default:
# build/default). Any finding fails.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
[ -f "$build/compile_commands.json" ] || cmake --preset default >/dev/null

mapfile -t srcs < <(git ls-files 'zk_utils/libzk-sys/*.cpp')

echo "lint: clang-tidy on ${#srcs[@]} files"
clang-tidy --quiet -p "$build" "${srcs[@]}" 2>/dev/null

echo "lint: cppcheck"
cppcheck --quiet --error-exitcode=1 --std=c++20 --language=c++ \
	--enable=warning,performance,portability \
	--inline-suppr --suppress=missingIncludeSystem \
	-D_GNU_SOURCE -DZKSYS_BUILDING=1 -D__CPPCHECK__ \
	-I zk_utils/libzk-sys -I public/include \
	"${srcs[@]}"
echo "lint: clean"
