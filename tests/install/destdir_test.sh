#!/bin/bash
# SPDX-License-Identifier: MIT
# destdir_test.sh SRC - what a device image gets: a tree configured
# with nothing but its defaults (as a firmware build would), built, and
# installed into a DESTDIR the way docs/building.md's device recipe does,
# whole and one component at a time. The stand-ins (clock.sh, sysmond,
# libcpurule.so) must be in none of them, and `--strip` must leave the
# library without its debug sections. It all happens in the sandbox's
# private /tmp.
set -euo pipefail
src=$1
if [ "${ZK_SANDBOXED:-}" != 1 ]; then
	exec "$src/tests/sandbox/zk-sandbox" "$0" "$@"
fi
fail() { echo "destdir_test: $*" >&2; exit 1; }
work=$(mktemp -d)
cmake -S "$src" -B "$work/build" -G Ninja >/dev/null
grep -qx 'ZKSYS_STANDINS:BOOL=OFF' "$work/build/CMakeCache.txt" || fail "the stand-ins are not off by default"
cmake --build "$work/build" -j "${ZKSYS_JOBS:-2}" >/dev/null
ver=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$work/build/CMakeCache.txt")

# files ROOT - every file and link below ROOT, relative to it, one a line
files() { (cd "$1" && find . ! -type d | sed 's|^\./||' | sort); }
# want COMPONENT - the files an install of COMPONENT ("" for all) holds
want() {
	local lib="usr/lib/libzk-sys.so.1
usr/lib/libzk-sys.so.$ver"
	local dev="usr/include/zk_sys/list.h
usr/include/zk_sys/zk_sys.h
usr/include/zk_sys/zk_sys_export.h
usr/include/zk_sys/zk_sys_msg.h
usr/include/zk_sys/zk_sys_proc.h
usr/include/zk_sys/zk_sys_result.h
usr/include/zk_sys/zk_sys_time.h
usr/include/zk_sys/zk_sys_version.h
usr/lib/cmake/zksys/zksysConfig.cmake
usr/lib/cmake/zksys/zksysConfigVersion.cmake
usr/lib/cmake/zksys/zksysTargets-relwithdebinfo.cmake
usr/lib/cmake/zksys/zksysTargets.cmake
usr/lib/libzk-sys.so
usr/lib/pkgconfig/libzk-sys.pc
usr/share/man/man3/libzk-sys.3.gz"
	# a section-3 page for every name the version script exports
	dev+=$'\n'$(sed -n 's|^[[:space:]]*\([a-z_][a-z0-9_]*\);.*|usr/share/man/man3/\1.3.gz|p' \
		"$src/zk_utils/libzk-sys/libzk-sys.map")
	local tools="usr/bin/zksys
usr/bin/zksys-demo"
	if command -v help2man >/dev/null; then
		tools+="
usr/share/man/man1/zksys-demo.1.gz
usr/share/man/man1/zksys.1.gz"
	fi
	case $1 in
	lib) echo "$lib" ;;
	dev) echo "$dev" ;;
	tools) echo "$tools" ;;
	'') printf '%s\n%s\n%s\n' "$lib" "$dev" "$tools" ;;
	esac | sort
}
for comp in '' lib dev tools; do
	root=$work/root${comp:+-$comp}
	DESTDIR=$root cmake --install "$work/build" --prefix /usr --strip ${comp:+--component "$comp"} >/dev/null
	got=$(files "$root")
	if [ "$got" != "$(want "$comp")" ]; then
		diff <(want "$comp") <(echo "$got") >&2 || true
		fail "install ${comp:-of everything} differs (- wanted, + installed)"
	fi
	echo "install ${comp:-of everything}: $(echo "$got" | wc -l) files, no stand-in"
done
so=$work/root-lib/usr/lib/libzk-sys.so.$ver
sections=$(readelf -S "$so")
if grep -q '\.debug_' <<<"$sections"; then
	fail "--strip left debug sections in $so"
fi
echo "the stripped library: $(stat -c %s "$so") bytes, no debug sections"
