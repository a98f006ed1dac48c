#!/bin/bash
# SPDX-License-Identifier: MIT
# setup_test.sh SRC - scripts/setup.sh's decisions, read from its dry run on
# a throwaway copy of this machine's dpkg database in which a few packages
# are held in the states that used to mislead it:
#
#   ninja-build  installed, a trigger pending      -> present (not reinstalled)
#   g++          half-configured                   -> broken, left alone
#   cmake        removed, its cmake-data older     -> refused: would upgrade
#                than the one cmake needs             cmake-data
#   cmake        the same, as a private tool       -> private, unpacked only
#   diffstat     not installed, needs nothing new  -> install
#   prometheus-node-exporter  removed              -> install, and its service
#                                                     disabled afterwards
#
# apt-get runs only as a simulation (-s) on the copy; nothing is installed.
set -euo pipefail
src=$1
if [ "${ZK_SANDBOXED:-}" != 1 ]; then
	exec "$src/tests/sandbox/zk-sandbox" "$0" "$@"
fi
fail() { echo "setup_test: $*" >&2; exit 1; }
for p in cmake-data diffstat prometheus-node-exporter; do
	policy=$(apt-cache policy "$p" 2>/dev/null || true)
	if ! grep -q 'Candidate: [0-9]' <<<"$policy"; then
		echo "setup_test: apt knows no candidate for $p (no package lists): skipped"
		exit 77
	fi
done

db=$(mktemp -d)
# One stanza per package; set a field of the named ones.
awk -v RS= -v ORS='\n\n' '
	/^Package: ninja-build\n/ { sub(/Status: install ok installed/, "Status: install ok triggers-pending\nTriggers-Pending: ldconfig") }
	/^Package: g\+\+\n/ { sub(/Status: install ok installed/, "Status: install ok half-configured") }
	/^Package: cmake\n/ { sub(/Status: install ok installed/, "Status: deinstall ok config-files") }
	/^Package: cmake-data\n/ { sub(/\nVersion: [^\n]*/, "\nVersion: 3.0-1") }
	/^Package: diffstat\n/ { next }
	/^Package: prometheus-node-exporter\n/ { sub(/Status: install ok installed/, "Status: deinstall ok config-files") }
	{ print }' /var/lib/dpkg/status >"$db/status"
mkdir -p "$db/info" "$db/updates"

decide() { ZKSYS_DPKG_ADMINDIR=$db "$src/scripts/setup.sh" --dry-run --for demo "$@"; }
out=$(decide diffstat prometheus-node-exporter)
echo "$out"
private=$(ZKSYS_PRIVATE_TOOLS=cmake decide | grep '^[a-z]* cmake')
echo "$private"

# package  decision that must appear
while read -r want; do
	grep -qxF -- "$want" <<<"$out"$'\n'"$private" || fail "no decision '$want'"
done <<'EOF_WANT'
present ninja-build
broken g++: dpkg state half-configured, run dpkg --configure -a
refused cmake: an install would upgrade cmake-data
private cmake: cmake (an install would upgrade cmake-data)
install diffstat
present gcc
install prometheus-node-exporter
disable prometheus-node-exporter
EOF_WANT
echo "setup: every decision as expected"
