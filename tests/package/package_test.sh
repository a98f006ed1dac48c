#!/bin/bash
# SPDX-License-Identifier: MIT
# package_test.sh STEP SRC WORK - the Debian packages of the tree SRC.
#
#   build     scripts/package.sh into WORK/build (CC and CXX as given)
#   contents  the four packages, each file with its mode and owner, their
#             dependencies, and the control files: shlibs, symbols (exactly
#             the library's exports), the ldconfig trigger, no maintainer
#             scripts
#   lintian   lintian finds no error and no warning (the overrides shipped
#             in the packages give their reasons)
#   use       the README's C example built against a dpkg-deb -x extraction
#             of libzk-sys1 and libzk-sys-dev with pkg-config and with CMake,
#             and run with zksys-standins' libcpurule.so beside the library
#   example   examples/daemon built the same way with CMake, and run
#
# Every step but the build runs in the test sandbox; nothing is installed.
set -euo pipefail
step=$1 src=$2 work=$3
debs=$work/build/packages

if [ "$step" = build ]; then
	mkdir -p "$work"
	exec "$src/scripts/package.sh" "$work/build" >/dev/null
fi
if [ "${ZK_SANDBOXED:-}" != 1 ]; then
	exec "$src/tests/sandbox/zk-sandbox" "$0" "$@"
fi

fail() { echo "package_test: $*" >&2; exit 1; }
ver=$(dpkg-deb -f "$debs"/libzk-sys1_*.deb Version)
ma=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
deb() { echo "$debs/$1_${ver}_$(dpkg --print-architecture).deb"; }

# What each package holds: mode, path, link target. Directories are left
# out; every entry must belong to root.
expected() {
	# a section-3 page for every name the version script exports
	sed -n 's|^[[:space:]]*\([a-z_][a-z0-9_]*\);.*|libzk-sys-dev -rw-r--r-- usr/share/man/man3/\1.3.gz|p' \
		"$src/zk_utils/libzk-sys/libzk-sys.map"
	sed -e "s/@MA@/$ma/g" -e "s/@VER@/$ver/g" <<'EOF'
libzk-sys1 lrwxrwxrwx usr/lib/@MA@/libzk-sys.so.1 -> libzk-sys.so.@VER@
libzk-sys1 -rw-r--r-- usr/lib/@MA@/libzk-sys.so.@VER@
libzk-sys1 -rw-r--r-- usr/share/doc/libzk-sys1/changelog.gz
libzk-sys1 -rw-r--r-- usr/share/doc/libzk-sys1/copyright
libzk-sys-dev -rw-r--r-- usr/include/zk_sys/list.h
libzk-sys-dev -rw-r--r-- usr/include/zk_sys/zk_sys.h
libzk-sys-dev -rw-r--r-- usr/include/zk_sys/zk_sys_export.h
libzk-sys-dev -rw-r--r-- usr/include/zk_sys/zk_sys_msg.h
libzk-sys-dev -rw-r--r-- usr/include/zk_sys/zk_sys_proc.h
libzk-sys-dev -rw-r--r-- usr/include/zk_sys/zk_sys_result.h
libzk-sys-dev -rw-r--r-- usr/share/man/man3/libzk-sys.3.gz
libzk-sys-dev -rw-r--r-- usr/include/zk_sys/zk_sys_time.h
libzk-sys-dev -rw-r--r-- usr/include/zk_sys/zk_sys_version.h
libzk-sys-dev -rw-r--r-- usr/lib/@MA@/cmake/zksys/zksysConfig.cmake
libzk-sys-dev -rw-r--r-- usr/lib/@MA@/cmake/zksys/zksysConfigVersion.cmake
libzk-sys-dev -rw-r--r-- usr/lib/@MA@/cmake/zksys/zksysTargets-none.cmake
libzk-sys-dev -rw-r--r-- usr/lib/@MA@/cmake/zksys/zksysTargets.cmake
libzk-sys-dev lrwxrwxrwx usr/lib/@MA@/libzk-sys.so -> libzk-sys.so.1
libzk-sys-dev -rw-r--r-- usr/lib/@MA@/pkgconfig/libzk-sys.pc
libzk-sys-dev -rw-r--r-- usr/share/doc/libzk-sys-dev/changelog.gz
libzk-sys-dev -rw-r--r-- usr/share/doc/libzk-sys-dev/copyright
zksys-tools -rwxr-xr-x usr/bin/zksys
zksys-tools -rwxr-xr-x usr/bin/zksys-demo
zksys-tools -rw-r--r-- usr/share/doc/zksys-tools/changelog.gz
zksys-tools -rw-r--r-- usr/share/doc/zksys-tools/copyright
zksys-tools -rw-r--r-- usr/share/man/man1/zksys-demo.1.gz
zksys-tools -rw-r--r-- usr/share/man/man1/zksys.1.gz
zksys-standins -rwxr-xr-x usr/bin/clock.sh
zksys-standins -rw-r--r-- usr/lib/@MA@/libcpurule.so
zksys-standins -rwxr-xr-x usr/sbin/sysmond
zksys-standins -rw-r--r-- usr/share/doc/zksys-standins/changelog.gz
zksys-standins -rw-r--r-- usr/share/doc/zksys-standins/copyright
zksys-standins -rw-r--r-- usr/share/lintian/overrides/zksys-standins
zksys-standins -rw-r--r-- usr/share/man/man1/clock.sh.1.gz
zksys-standins -rw-r--r-- usr/share/man/man8/sysmond.8.gz
EOF
}
packages="libzk-sys1 libzk-sys-dev zksys-tools zksys-standins"
maintainer=$(sed -n 's/^set(ZKSYS_DEB_MAINTAINER "\(.*\)"$/\1/p' "$src/cmake/ZkSysPackage.cmake")

# control PKG FIELD - one field of a package's control file
control() { dpkg-deb -f "$(deb "$1")" "$2"; }
# member PKG NAME - one control file of a package ("" when it has none)
member() { dpkg-deb --ctrl-tarfile "$(deb "$1")" | tar -xOf - "./$2" 2>/dev/null || true; }

case $step in
contents)
	[ "$(find "$debs" -maxdepth 1 -name '*.deb' | wc -l)" -eq 4 ] || fail "want 4 packages in $debs: $(ls "$debs")"
	for p in $packages; do
		[ -f "$(deb "$p")" ] || fail "no package $p $ver"
		[ "$(control "$p" Package)" = "$p" ] || fail "$p: wrong Package field"
		# The project's one address (cmake/ZkSysPackage.cmake), never a
		# placeholder of a domain reserved for examples.
		m=$(control "$p" Maintainer)
		[ "$m" = "$maintainer" ] || fail "$p: Maintainer '$m', the project's is '$maintainer'"
		case ${m##*@} in
		*example.org\>|*example.com\>|*.example\>|*.invalid\>|*.test\>|*localhost\>) fail "$p: Maintainer '$m' is a placeholder" ;;
		esac
		got=$(dpkg-deb -c "$(deb "$p")" | awk -v p="$p" '
			$1 !~ /^d/ {
				if ($2 != "root/root") print p ": " $6 " belongs to " $2
				sub(/^\.\//, "", $6)
				line = p " " $1 " " $6
				for (i = 7; i <= NF; i++) line = line " " $i
				print line
			}' | sort)
		want=$(expected | awk -v p="$p" '$1 == p' | sort)
		[ "$got" = "$want" ] || { diff <(echo "$want") <(echo "$got") >&2 || true; fail "$p: contents differ (- wanted, + built)"; }
	done

	# Dependencies: the library on the C runtime alone; everything else on
	# the library of the same build.
	dep=$(control libzk-sys1 Depends)
	[[ $dep =~ ^libc6\ \(\>=\ [0-9.]+\)$ ]] || fail "libzk-sys1 depends on more than libc6: $dep"
	for p in libzk-sys-dev zksys-tools zksys-standins; do
		case ", $(control "$p" Depends)," in
		*", libzk-sys1 (= $ver),"*) ;;
		*) fail "$p does not depend on libzk-sys1 (= $ver): $(control "$p" Depends)" ;;
		esac
	done

	# Control files: the library tells dependent packages what to depend
	# on, and leaves ldconfig to the trigger.
	want_members=(
		"libzk-sys1:control md5sums shlibs symbols triggers"
		"libzk-sys-dev:control md5sums"
		"zksys-tools:control md5sums"
		"zksys-standins:control md5sums triggers")
	for m in "${want_members[@]}"; do
		p=${m%%:*}
		got=$(dpkg-deb --ctrl-tarfile "$(deb "$p")" | tar -t | sed -n 's|^\./\(.\)|\1|p' | sort | xargs)
		[ "$got" = "${m#*:}" ] || fail "$p: control files are '$got', want '${m#*:}'"
	done
	[ "$(member libzk-sys1 shlibs)" = "libzk-sys 1 libzk-sys1 (>= $ver)" ] ||
		fail "libzk-sys1 shlibs: $(member libzk-sys1 shlibs)"
	for p in libzk-sys1 zksys-standins; do
		[ "$(member "$p" triggers)" = "activate-noawait ldconfig" ] || fail "$p: no ldconfig trigger"
	done

	# The symbols file lists exactly what the packaged library exports
	# (the version node itself is listed as ZKSYS_1.0@ZKSYS_1.0).
	tmp=$(mktemp -d)
	dpkg-deb -x "$(deb libzk-sys1)" "$tmp"
	have=$(nm -D --defined-only "$tmp/usr/lib/$ma/libzk-sys.so.$ver" | awk '
		{ n = $3; sub(/@@/, "@", n); if (n !~ /@/) n = n "@" n; print n }' | sort)
	listed=$(member libzk-sys1 symbols | sed -n 's/^ \([^ ]*\) .*/\1/p' | sort)
	[ "$have" = "$listed" ] || { diff <(echo "$listed") <(echo "$have") >&2 || true; fail "symbols file differs from the exports (- listed, + exported)"; }
	symbols=$(member libzk-sys1 symbols)
	[ "${symbols%%$'\n'*}" = "libzk-sys.so.1 libzk-sys1 #MINVER#" ] || fail "symbols file header"

	# The Debian changelog is CHANGELOG.md's: one entry per version section,
	# the newest this package's version.
	tmp=$(mktemp -d)
	dpkg-deb -x "$(deb libzk-sys1)" "$tmp"
	entries=$(zcat "$tmp/usr/share/doc/libzk-sys1/changelog.gz" | sed -n 's/^libzk-sys (\([^)]*\)) unstable; urgency=medium$/\1/p' | xargs)
	sections=$(sed -n 's/^## \[\([0-9.]*\)\] - .*/\1/p' "$src/CHANGELOG.md" | xargs)
	[ "$entries" = "$sections" ] || fail "Debian changelog versions '$entries', CHANGELOG.md's '$sections'"
	[ "${entries%% *}" = "$ver" ] || fail "newest changelog entry ${entries%% *}, package version $ver"

	# The same machine-readable copyright file in each, naming the MIT
	# licence with its text.
	for p in $packages; do
		c=$(dpkg-deb --fsys-tarfile "$(deb "$p")" | tar -xOf - "./usr/share/doc/$p/copyright")
		[ "$(head -1 <<<"$c")" = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
			fail "$p: copyright file is not in the machine-readable form"
		grep -qx 'License: MIT' <<<"$c" || fail "$p: copyright file names no MIT licence"
		grep -qx ' Permission is hereby granted, free of charge, to any person obtaining a copy' <<<"$c" ||
			fail "$p: copyright file lacks the licence text"
	done

	# Debug information as Debian keeps it: stripped ELF files in the
	# packages, and for each package that has them a -dbgsym package whose
	# .debug files are theirs by build id and hold the DWARF sections.
	[ "$(find "$debs" -maxdepth 1 -name '*.ddeb' | wc -l)" -eq 3 ] || fail "want 3 -dbgsym packages in $debs: $(ls "$debs")"
	for p in libzk-sys1 zksys-tools zksys-standins; do
		ddeb=$debs/${p}-dbgsym_${ver}_$(dpkg --print-architecture).ddeb
		[ -f "$ddeb" ] || fail "no package $p-dbgsym"
		[ "$(dpkg-deb -f "$ddeb" Depends)" = "$p (= $ver)" ] || fail "$p-dbgsym: Depends $(dpkg-deb -f "$ddeb" Depends)"
		main=$(mktemp -d) dbg=$(mktemp -d)
		dpkg-deb -x "$(deb "$p")" "$main"
		dpkg-deb -x "$ddeb" "$dbg"
		ids=()
		while read -r f; do
			# The section list whole, so that a failed readelf fails here
			# rather than passing an unstripped file.
			sections=$(readelf -S "$f")
			! grep -q '\.debug_info' <<<"$sections" || fail "$p: ${f#"$main"} is not stripped"
			ids+=("$(readelf -n "$f" | sed -n 's/.*Build ID: //p')")
		done < <(find "$main" -type f -exec sh -c '[ "$(head -c 4 "$1" | od -An -c | tr -d " ")" = 177ELF ]' _ {} \; -print)
		for id in "${ids[@]}"; do
			d=$dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
			[ -f "$d" ] || fail "$p-dbgsym: no debug file for build id $id"
			sections=$(readelf -S "$d")
			grep -q '\.debug_info' <<<"$sections" || fail "$p-dbgsym: $d holds no DWARF"
		done
		[ "$(dpkg-deb -f "$ddeb" Build-Ids | tr ' ' '\n' | sort | xargs)" = "$(printf '%s\n' "${ids[@]}" | sort | xargs)" ] ||
			fail "$p-dbgsym: Build-Ids $(dpkg-deb -f "$ddeb" Build-Ids), the package's ${ids[*]}"
	done
	echo "4 packages of version $ver: contents, dependencies and control files as expected"
	;;
lintian)
	export HOME
	HOME=$(mktemp -d)
	# The machine's lintian, or the one scripts/setup.sh unpacked privately;
	# first shown to find the faults of a package without a copyright file,
	# so that a lintian that checks nothing cannot pass ours.
	bad=$(mktemp -d)
	mkdir -p "$bad/pkg/DEBIAN" "$bad/pkg/usr/bin"
	printf 'Package: zk-broken\nVersion: 1\nArchitecture: all\nMaintainer: x <x@example.org>\nDescription: broken\n' \
		>"$bad/pkg/DEBIAN/control"
	printf '#!/bin/sh\n' >"$bad/pkg/usr/bin/zk-broken"
	chmod 755 "$bad/pkg/usr/bin/zk-broken"
	dpkg-deb --root-owner-group -b "$bad/pkg" "$bad/zk-broken.deb" >/dev/null
	if said=$("$src/scripts/private-tool.sh" lintian --fail-on error "$bad/zk-broken.deb" 2>&1); then
		fail "lintian passed a package without a copyright file: $said"
	fi
	grep -q 'E: zk-broken: no-copyright-file' <<<"$said" || fail "lintian did not name the missing copyright file: $said"
	"$src/scripts/private-tool.sh" lintian --fail-on error,warning --tag-display-limit 0 "$debs"/*.deb "$debs"/*.ddeb
	echo "lintian: no error or warning"
	;;
use)
	root=$(mktemp -d) app=$(mktemp -d)
	for p in libzk-sys1 libzk-sys-dev zksys-standins; do
		dpkg-deb -x "$(deb "$p")" "$root"
	done
	libdir=$root/usr/lib/$ma
	"$src/tests/common/readme_script.sh" "$src/README.md" app.c > "$app/app.c"
	"$src/tests/common/readme_script.sh" "$src/README.md" CMakeLists.txt > "$app/CMakeLists.txt"
	cd "$app"
	check_run() {
		out=$("$@") || fail "$* failed: $out"
		for label in "system cores:" "this process:" "sysmon says:" "zone "; do
			grep -q "^$label" <<<"$out" || fail "$*: no '$label' line in: $out"
		done
		echo "$out"
	}

	# pkg-config: the .pc file of the extraction points into the extraction.
	export PKG_CONFIG_PATH=$libdir/pkgconfig
	[ "$(pkg-config --variable=libdir libzk-sys)" -ef "$libdir" ] || fail "pkg-config libdir is not the extraction's"
	# shellcheck disable=SC2046
	cc -std=c11 -Wall -Wextra -Werror app.c $(pkg-config --cflags --libs libzk-sys) -o app_pc
	LD_LIBRARY_PATH=$libdir check_run ./app_pc

	# CMake: the package's config files, found below the extraction's /usr.
	unset PKG_CONFIG_PATH
	cmake -S . -B build -G Ninja -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
	cmake --build build >/dev/null
	check_run ./build/app
	;;
example)
	# The daemon skeleton of examples/, built against the extraction with
	# CMake and run: workers forked and reaped, the monitor's file written.
	root=$(mktemp -d) work=$(mktemp -d)
	for p in libzk-sys1 libzk-sys-dev zksys-standins; do
		dpkg-deb -x "$(deb "$p")" "$root"
	done
	cmake -S "$src/examples/daemon" -B "$work/build" -G Ninja -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
	cmake --build "$work/build" >/dev/null
	mkdir "$work/metrics"
	out=$("$work/build/zkd" --workers 3 --seconds 12 --metrics "$work/metrics") || fail "zkd failed: $out"
	echo "$out"
	grep -qx "zkd: libzk-sys $ver (built against $ver)" <<<"$out" || fail "zkd: no version line"
	grep -q '^zkd: system cores [0-9]*\.[0-9] %, this process [0-9]*\.[0-9] %' <<<"$out" || fail "zkd: the monitor gave no figures"
	grep -Eq '^zkd: ([0-9]+) workers started, \1 reaped, 0 failed; metrics file .*: written$' <<<"$out" ||
		fail "zkd: workers or metrics file wrong"
	[ -z "$(ls -A "$work/metrics")" ] || fail "zkd left files in its metrics folder: $(ls -A "$work/metrics")"
	;;
*)
	fail "unknown step $step"
	;;
esac
