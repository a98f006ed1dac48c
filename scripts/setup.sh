#!/bin/bash
# SPDX-License-Identifier: MIT
# setup.sh [--dry-run] [--for none|demo|base|test] [extra-package...] - install the
# Debian packages a command of this project needs, when they are missing and
# we are root; without root it only says what is missing.
#
#   none  only the packages named on the command line
#   demo  what scripts/demo.sh needs: a compiler, CMake, Ninja, unshare
#   base  demo's set and pkg-config: a plain build of the library
#   test  everything the full suite and its gates use (the default)
#
# Installing never changes what the machine already has:
#   1. A package counts as present when dpkg has it installed, including
#      while a trigger of it is pending or awaited (triggers-pending,
#      triggers-awaited); a package left half-installed or unpacked is
#      reported and left to the administrator.
#   2. Each missing package is first simulated (apt-get -s --no-upgrade);
#      one whose install would upgrade a package the machine has is not
#      installed. A tool listed in ZKSYS_PRIVATE_TOOLS (lintian) is then
#      unpacked with its missing dependencies into the project's own folder
#      (ZKSYS_TOOLS_ROOT, default build/tools-root), from where
#      scripts/private-tool.sh runs it; it uses the machine's installed
#      versions of the rest.
#   3. The rest is installed with --no-upgrade --no-install-recommends, with
#      every service start refused during the install, and the services of
#      the packages installed here are disabled afterwards.
#
# --dry-run prints one decision per package ("present", "install",
# "private", "refused", "broken"), then "disable SERVICE" for each service
# it would disable after the install, and changes nothing. ZKSYS_DPKG_ADMINDIR
# reads another dpkg database (with apt's simulation run on it too).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)

dry=0 group=test
while [ $# -gt 0 ]; do
	case $1 in
	--dry-run) dry=1; shift ;;
	--for) group=$2; shift 2 ;;
	*) break ;;
	esac
done

demo_pkgs=(cmake ninja-build g++ gcc util-linux)
base_pkgs=("${demo_pkgs[@]}" pkgconf)
test_pkgs=("${base_pkgs[@]}" libgtest-dev libgmock-dev libbenchmark-dev libc-bin
	tzdata shellcheck binutils clang-tidy cppcheck googletest clang-14 dpkg-dev
	file lintian python3 help2man prometheus prometheus-node-exporter
	victoria-metrics abigail-tools)
case $group in
none) pkgs=() ;;
demo) pkgs=("${demo_pkgs[@]}") ;;
base) pkgs=("${base_pkgs[@]}") ;;
test) pkgs=("${test_pkgs[@]}") ;;
*) echo "setup: unknown set '$group' (none, demo, base or test)" >&2; exit 2 ;;
esac
pkgs+=("$@")

private_tools=" ${ZKSYS_PRIVATE_TOOLS:-lintian} "
tools_root=${ZKSYS_TOOLS_ROOT:-$src/build/tools-root}
# Packages whose install enables a service that would listen after the
# next boot; the tests start their own on loopback.
services="prometheus:prometheus prometheus-node-exporter:prometheus-node-exporter
victoria-metrics:victoria-metrics"

dpkg_opts=() apt_opts=()
if [ -n "${ZKSYS_DPKG_ADMINDIR:-}" ]; then
	dpkg_opts=(--admindir="$ZKSYS_DPKG_ADMINDIR")
	apt_opts=(-o "Dir::State::status=$ZKSYS_DPKG_ADMINDIR/status")
fi

# state PKG - dpkg's status word for PKG ("not-installed" when unknown)
state() {
	local s
	s=$(dpkg-query "${dpkg_opts[@]}" -W -f='${db:Status-Status}' "$1" 2>/dev/null) || s=
	echo "${s:-not-installed}"
}

# simulate PKG... - apt's plan for installing PKG, one "Inst" line per
# package; fails when apt cannot plan it
simulate() {
	apt-get -s -qq "${apt_opts[@]}" install --no-upgrade --no-install-recommends "$@" 2>&1 |
		grep '^Inst ' || true
}

# upgrades PLAN - the packages a plan would replace by another version:
# apt shows the installed version in brackets after the name
upgrades() { awk '$1 == "Inst" && $3 ~ /^\[/ { print $2 }' <<<"$1" | xargs; }
# news PLAN - the packages a plan would newly install
news() { awk '$1 == "Inst" && $3 !~ /^\[/ { print $2 }' <<<"$1" | xargs; }

decide() {
	local p=$1 plan up
	case $(state "$p") in
	installed|triggers-pending|triggers-awaited) echo "present $p"; return ;;
	not-installed|config-files) ;;
	*) echo "broken $p: dpkg state $(state "$p"), run dpkg --configure -a"; return ;;
	esac
	plan=$(simulate "$p")
	if [ -z "$plan" ]; then
		echo "refused $p: apt has no install plan for it"
		return
	fi
	up=$(upgrades "$plan")
	if [ -z "$up" ]; then
		echo "install $p"
	elif [[ $private_tools == *" $p "* ]]; then
		echo "private $p: $(news "$plan") (an install would upgrade $up)"
	else
		echo "refused $p: an install would upgrade $up"
	fi
}

# disables DECISIONS - "disable SERVICE" for each service a package to be
# installed would enable
disables() {
	local s
	for s in $services; do
		if grep -qx "install ${s%%:*}" <<<"$1"; then
			echo "disable ${s#*:}"
		fi
	done
}

decisions=$(for p in "${pkgs[@]}"; do decide "$p"; done)
if [ "$dry" = 1 ]; then
	echo "$decisions"
	disables "$decisions"
	exit 0
fi

# A tool that runs from its private folder already is present.
if [ -x "$tools_root/usr/bin/lintian" ]; then
	decisions=$(sed '/^private lintian:/d' <<<"$decisions")
fi
grep -E '^(refused|broken) ' <<<"$decisions" | sed 's/^/setup: not installing: /' >&2 || true
install=$(awk '$1 == "install" { print $2 }' <<<"$decisions" | xargs)
if [ -n "$install" ] && [ "$(id -u)" -eq 0 ]; then
	# Fresh package lists, and the plans made again from them.
	apt-get update -qq || true
	decisions=$(for p in "${pkgs[@]}"; do decide "$p"; done)
	install=$(awk '$1 == "install" { print $2 }' <<<"$decisions" | xargs)
fi
private=$(sed -n 's/^private [^:]*: \([^(]*\) (.*/\1/p' <<<"$decisions" | xargs)

if [ -n "$private" ]; then
	# Unpacked only: no maintainer script runs, nothing below / changes.
	echo "setup: unpacking into $tools_root: $private"
	mkdir -p "$tools_root/debs"
	# shellcheck disable=SC2086
	(cd "$tools_root/debs" && apt-get download -qq $private)
	for deb in "$tools_root"/debs/*.deb; do
		dpkg-deb -x "$deb" "$tools_root"
	done
fi

[ -n "$install" ] || exit 0
if [ "$(id -u)" -ne 0 ]; then
	echo "setup: missing packages (install them as root): $install" >&2
	exit 0
fi
echo "setup: installing $install"
export DEBIAN_FRONTEND=noninteractive
# Unless the machine already has a policy about service starts (container
# images do), refuse every one of them during the install.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
	printf '#!/bin/sh\nexit 101\n' >"$policy"
	chmod 755 "$policy"
	trap 'rm -f "$policy"' EXIT
fi
# shellcheck disable=SC2086
apt-get install -y -qq --no-upgrade --no-install-recommends $install
# Every unit the packages installed here ship (services, timers, sockets)
# is disabled, not only the known ones: a package may enable a timer too.
if command -v systemctl >/dev/null; then
	{
		disables "$decisions" | while read -r _ unit; do echo "$unit"; done
		# shellcheck disable=SC2086
		dpkg-query "${dpkg_opts[@]}" -L $install 2>/dev/null |
			grep -E '^(/usr)?/lib/systemd/system/[^/]+[.](service|timer|socket)$' | sed 's|.*/||' || true
	} | sort -u | while read -r unit; do
		systemctl disable --now "$unit" 2>/dev/null || true
	done
fi
