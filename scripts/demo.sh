#!/bin/bash
# SPDX-License-Identifier: MIT
# demo.sh - what libzk-sys does, in one command on a fresh clone.
#
#   1. Install the missing Debian packages the demo needs (a compiler, CMake,
#      Ninja; when root) and build what the demo
#      needs: the library, the core-partition stand-in, the stand-in sysmon
#      daemon and the zksys command.
#   2. Inside the project's sandbox (tests/sandbox/zk-sandbox: private /etc,
#      /tmp and /run, no right to set the clock), start the daemon, run
#      `zksys top --count 4` on zksys's own demo workload, then show
#      `zksys sysmon cpu` and `zksys tz`, and stop the daemon.
#
# It changes nothing on the machine outside the build directory: the
# daemon's sockets and pid file live in the sandbox's private /tmp, which
# goes away with it, and no zone or clock is set.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = --inside ]; then
	# ---- 2. in the sandbox ------------------------------------------------
	build=$2
	export LD_LIBRARY_PATH=$build/cpurule/default
	zksys=$build/tools/zksys/zksys
	tmp=$(mktemp -d)
	pidfile=$tmp/sysmond.pid
	stop_daemon() {
		if [ -s "$pidfile" ]; then
			kill "$(cat "$pidfile")" 2>/dev/null || true
			for _ in $(seq 50); do
				[ -e "$pidfile" ] || break
				sleep 0.1
			done
		fi
		rm -rf "$tmp"
	}
	trap stop_daemon EXIT

	echo "== starting the sysmon daemon (stand-in)"
	"$build/standins/sysmond/sysmond" --daemon --pidfile "$pidfile"
	echo "   running as pid $(cat "$pidfile")"
	echo
	echo "== zksys top --count 4   (about 20 s: one table per 5-second cycle)"
	"$zksys" top --count 4
	echo
	echo "== zksys sysmon cpu"
	"$zksys" sysmon cpu
	echo
	echo "== zksys tz"
	"$zksys" tz
	echo
	echo "== stopping the sysmon daemon"
	stop_daemon
	trap - EXIT
	exit 0
fi

# ---- 1. packages and build ------------------------------------------------
scripts/setup.sh --for demo
# A tree of its own without the tests, so that a compiler, CMake and Ninja
# are all the demo needs.
build=$PWD/build/demo
if [ ! -f "$build/CMakeCache.txt" ]; then
	cmake -S . -B "$build" -G Ninja -DZKSYS_BUILD_TESTS=OFF -DZKSYS_STANDINS=ON >/dev/null
fi
cmake --build "$build" --target zk-sys cpurule sysmond zksys

exec tests/sandbox/zk-sandbox "$PWD/scripts/demo.sh" --inside "$build"
