#!/bin/bash
# SPDX-License-Identifier: MIT
# abi_test.sh LIB BASELINE - the library keeps the ABI of the last release,
# stored in BASELINE (abidw's form): abidiff finds no removed or changed
# function or variable, nor a change in a type they reach (the version
# script exports the interface alone, so these are the public headers'
# types). Added functions are what a minor release may bring, and pass.
#
# abi_test.sh --update LIB BASELINE writes BASELINE from LIB; run it on the
# plain build of a release, and only then.
set -euo pipefail
if [ "${1:-}" = --update ]; then
	shift
	exec abidw --no-corpus-path --no-comp-dir-path --no-show-locs --out-file "$2" "$1"
fi
lib=$1 baseline=$2
command -v abidiff >/dev/null || { echo "abi_test: abidiff is missing (abigail-tools, scripts/setup.sh)" >&2; exit 1; }
rc=0
report=$(abidiff --no-added-syms "$baseline" "$lib") || rc=$?
# abidiff's status is a bit set: 1 error, 2 usage, 4 a change, 8 an
# incompatible change. With added names left out, any bit is a failure.
if [ "$rc" -ne 0 ]; then
	echo "abi_test: $(basename "$lib") differs from $(basename "$baseline") (abidiff status $rc):" >&2
	echo "$report" >&2
	exit 1
fi
echo "abi_test: $(basename "$lib") keeps the ABI of $(basename "$baseline")"
