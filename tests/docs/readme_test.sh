#!/bin/bash
# SPDX-License-Identifier: MIT
# readme_test.sh SRC BUILD - run the README's tested blocks as a new user
# would after building: from the top of a clone whose build/default is
# BUILD, with a home folder of its own and none of the build's environment.
# Then check what the README says they leave behind.
#
# Runs in the test sandbox. `cmake --install` writes its manifest into the
# build folder, which the sandbox keeps read-only: a private overlay makes
# it writable for this run alone, and goes away with the sandbox.
set -euo pipefail
src=$1 build=$2
if [ "${ZK_SANDBOXED:-}" != 1 ]; then
	exec "$src/tests/sandbox/zk-sandbox" "$0" "$@"
fi
fail() { echo "readme_test: $*" >&2; exit 1; }

scratch=$(mktemp -d)
mkdir -p "$scratch/upper" "$scratch/work" "$scratch/clone/build" "$scratch/home"
mount -t overlay -o "lowerdir=$build,upperdir=$scratch/upper,workdir=$scratch/work" \
	zk-build "$build" || fail "cannot overlay $build"
ln -s "$build" "$scratch/clone/build/default"
"$src/tests/common/readme_script.sh" "$src/README.md" > "$scratch/readme.sh"

cd "$scratch/clone"
env -u LD_LIBRARY_PATH -u PKG_CONFIG_PATH -u CMAKE_PREFIX_PATH HOME="$scratch/home" \
	bash "$scratch/readme.sh" 2>&1 | tee "$scratch/out" || fail "a README command failed"
out=$(cat "$scratch/out")
home=$scratch/home

# The example ran three times (run path, LD_LIBRARY_PATH, CMake), each to
# its end.
[ "$(grep -c '^zone ' <<<"$out")" -eq 3 ] || fail "the example did not run three times to its end"
# The library alone, for a device: no stand-in, no tool.
for f in lib/libzk-sys.so.1 include/zk_sys/zk_sys.h lib/pkgconfig/libzk-sys.pc; do
	[ -e "$home/zk-device/$f" ] || fail "the lib and dev components lack $f"
done
for f in lib/libcpurule.so bin sbin; do
	[ ! -e "$home/zk-device/$f" ] || fail "the lib and dev components install $f"
done
echo "readme_test: every tested block of the README ran"
