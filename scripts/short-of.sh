#!/bin/bash
# SPDX-License-Identifier: MIT
# short-of.sh LOG - prints the first line of LOG that says the machine ran
# out of something a build or a test needs (processes or threads, memory,
# descriptors, disk) rather than that the code is wrong, and exits 0; exits
# 1 when there is none. scripts/test.sh names it when a stage fails, since
# on a loaded machine "posix_spawn: Resource temporarily unavailable" from
# ninja or a compiler killed for memory looks like any other failure. A test
# of thousands of threads that found no room says so too
# (tests/common/task_room.h).
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: short-of.sh LOG" >&2; exit 2; }
[ -f "$1" ] || exit 1
line=$(grep -a -m 1 -E \
	'Resource temporarily unavailable|Cannot allocate memory|[Oo]ut of memory|virtual memory exhausted|Killed signal terminated program|fork: retry|Cannot fork|no room for the test.s tasks|No space left on device|Too many open files|Disk quota exceeded' \
	"$1") || exit 1
# Indentation and colour codes off, and no more than a line's worth.
printf '%s\n' "$line" | sed -e 's/\x1b\[[0-9;]*m//g' -e 's/^[[:space:]]*//' | cut -c 1-200
