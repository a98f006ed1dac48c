#!/bin/bash
# SPDX-License-Identifier: MIT
# setup.sh [extra-package...] - install the Debian packages the build and the
# tests need, when they are missing and we are root. Without root it only
# says what is missing.
set -euo pipefail

pkgs=(cmake ninja-build g++ gcc pkgconf libgtest-dev libgmock-dev
	libbenchmark-dev util-linux libc-bin tzdata shellcheck binutils
	clang-tidy cppcheck googletest clang-14 dpkg-dev file lintian python3 help2man
	prometheus prometheus-node-exporter victoria-metrics "$@")

missing=()
for p in "${pkgs[@]}"; do
	dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
		missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
	echo "setup: missing packages (install them as root): ${missing[*]}" >&2
	exit 0
fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Prometheus, node_exporter and VictoriaMetrics are for the tests, which
# start their own on free loopback ports: their packages must not start
# services that would listen on every address. Unless the machine already has a policy about
# that (container images do), refuse every service start during the install.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
	printf '#!/bin/sh\nexit 101\n' >"$policy"
	chmod 755 "$policy"
	trap 'rm -f "$policy"' EXIT
fi
apt-get update -qq || true
apt-get install -y -qq --no-install-recommends "${missing[@]}"
