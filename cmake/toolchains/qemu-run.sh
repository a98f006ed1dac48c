#!/bin/bash
# SPDX-License-Identifier: MIT
# qemu-run.sh QEMU SYSROOT PROGRAM [ARG...] - run a target program on this
# machine under the user-mode emulator, with the target's loader and C
# runtime from SYSROOT. The cross toolchain file makes this CTest's emulator.
#
# Inside the test sandbox (a user and mount namespace of its own) the
# emulator is also registered for programs of PROGRAM's kind in a
# binfmt_misc instance private to that namespace, so that target programs
# which a test executes itself (a daemon it starts) run as well. The kernel
# gives each user namespace its own instance (Linux 6.7 and later); it goes
# away with the sandbox and nothing outside it sees the rule. Anywhere else
# (the machine's own namespace, an older kernel) nothing is registered and
# only PROGRAM itself is emulated.
set -euo pipefail
qemu=$(command -v "$1") sysroot=$2
shift 2
prog=${1:?program to run}

# The emulator of an executed child finds the sysroot through this.
export QEMU_LD_PREFIX=$sysroot

# True only in the sandbox's own user namespace, which maps single ids: root,
# and, when the machine's root runs it, a second account; the machine's
# namespace maps them all.
in_sandbox() {
	[ "${ZK_SANDBOXED:-}" = 1 ] &&
		awk '$3 != 1 { bad = 1 } END { exit bad || NR < 1 || NR > 2 }' /proc/self/uid_map
}

# "7f45" -> "\x7f\x45"
esc() {
	local s=$1 out=
	while [ -n "$s" ]; do
		out+="\\x${s:0:2}"
		s=${s:2}
	done
	printf '%s' "$out"
}

register_binfmt() {
	local dir=/proc/sys/fs/binfmt_misc name=zk-${qemu##*/} h magic mask etype emask
	h=$(od -An -tx1 -N20 "$prog" 2>/dev/null | tr -d ' \n') || return 0
	[ "${h:0:8}" = 7f454c46 ] || return 0
	# Always a fresh instance of our own over whatever the machine has
	# there; without one (older kernel) register nothing.
	mount -t binfmt_misc zk-binfmt "$dir" 2>/dev/null || return 0
	[ -e "$dir/$name" ] && return 0
	# Class, byte order and version of the ELF ident, any OS ABI, then
	# e_type ET_EXEC or ET_DYN in the target's byte order, and e_machine.
	if [ "${h:10:2}" = 02 ]; then
		etype=0002 emask=fffe
	else
		etype=0200 emask=feff
	fi
	magic=${h:0:14}000000000000000000${etype}${h:36:4}
	mask=ffffffffffffff00ffffffffffffffff${emask}ffff
	# binfmt_misc decodes \xHH itself, so no raw byte can clash with ':'.
	printf ':%s:M::%s:%s:%s:' "$name" "$(esc "$magic")" "$(esc "$mask")" \
		"$qemu" >"$dir/register" 2>/dev/null || true
}

if in_sandbox; then
	register_binfmt
fi
exec "$qemu" -L "$sysroot" "$@"
