#!/bin/bash
# SPDX-License-Identifier: MIT
# package.sh [BUILD_DIR] - the Debian packages libzk-sys1, libzk-sys-dev,
# zksys-tools and zksys-standins, built from this tree, and the -dbgsym
# packages of libzk-sys1, zksys-tools and zksys-standins with their debug
# information.
#
# Configures BUILD_DIR (default build/package) for /usr, so that the
# libraries and the pkg-config file go to the multiarch directory
# (/usr/lib/<triplet>), with the compiler and linker flags Debian builds its
# own packages with (dpkg-buildflags, all hardening on), builds the library,
# the tools and the stand-ins, and runs CPack's DEB generator. The packages
# are left in BUILD_DIR/packages; nothing is installed. CC and CXX pick the
# compilers as for any CMake build; ZKSYS_JOBS sets the parallelism.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build/package}
jobs=${ZKSYS_JOBS:-$(nproc)}

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
flags() { dpkg-buildflags --get "$1"; }
cmake -S "$src" -B "$build" -G Ninja \
	-DCMAKE_BUILD_TYPE=None \
	-DCMAKE_INSTALL_PREFIX=/usr \
	-DZKSYS_BUILD_TESTS=OFF \
	-DZKSYS_STANDINS=ON \
	-DCMAKE_C_FLAGS="$(flags CPPFLAGS) $(flags CFLAGS)" \
	-DCMAKE_CXX_FLAGS="$(flags CPPFLAGS) $(flags CXXFLAGS)" \
	-DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)" \
	-DCMAKE_SHARED_LINKER_FLAGS="$(flags LDFLAGS)" \
	-DCMAKE_MODULE_LINKER_FLAGS="$(flags LDFLAGS)" >/dev/null
cmake --build "$build" -j "$jobs"
rm -rf "$build/packages"
# CPack's notes (the files it skips on purpose, see cmake/ZkSysPackage.cmake)
# are shown only when it fails.
if ! (cd "$build" && cpack -G DEB) >"$build/cpack.log" 2>&1; then
	cat "$build/cpack.log" >&2
	exit 1
fi

# CPack's -dbgsym packages (CMake 3.25) list their files in md5sums by the
# staging folder's absolute path, leave the .debug files executable and
# carry no copyright file. Made again here as Debian's own: md5sums of the
# package's paths, files 0644, and /usr/share/doc/PKG-dbgsym a link to the
# main package's folder (whose copyright and changelog it depends on).
for ddeb in "$build"/packages/*.ddeb; do
	tree=$(mktemp -d)
	chmod 0755 "$tree"
	dpkg-deb -R "$ddeb" "$tree"
	pkg=$(sed -n 's/^Package: //p' "$tree/DEBIAN/control")
	find "$tree/usr/lib/debug" -type f -exec chmod 0644 {} +
	mkdir -p "$tree/usr/share/doc"
	ln -s "${pkg%-dbgsym}" "$tree/usr/share/doc/$pkg"
	(cd "$tree" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$tree/DEBIAN/md5sums"
	chmod 0644 "$tree/DEBIAN/md5sums"
	dpkg-deb --root-owner-group -Zxz -b "$tree" "$ddeb" >/dev/null
	rm -rf "$tree"
done
ls "$build"/packages/*.deb "$build"/packages/*.ddeb
