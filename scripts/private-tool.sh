#!/bin/bash
# SPDX-License-Identifier: MIT
# private-tool.sh TOOL [ARG...] - run TOOL as installed on the machine, or
# else from the folder into which scripts/setup.sh unpacked it because its
# install would have upgraded the machine's packages (ZKSYS_TOOLS_ROOT,
# default build/tools-root). Its Perl modules and helper programs are found
# there first, the rest on the machine.
set -euo pipefail
tool=$1
shift
if command -v "$tool" >/dev/null; then
	exec "$tool" "$@"
fi
root=${ZKSYS_TOOLS_ROOT:-$(cd "$(dirname "$0")/.." && pwd)/build/tools-root}
if [ ! -x "$root/usr/bin/$tool" ]; then
	echo "private-tool: $tool is neither installed nor in $root (run scripts/setup.sh)" >&2
	exit 127
fi
ma=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
perl_ver=$(perl -e 'printf "%vd", $^V' | cut -d. -f1,2)
export PATH="$root/usr/bin:$PATH"
export PERL5LIB="$root/usr/share/perl5:$root/usr/lib/$ma/perl5/$perl_ver${PERL5LIB:+:$PERL5LIB}"
export LD_LIBRARY_PATH="$root/usr/lib/$ma${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
exec "$root/usr/bin/$tool" "$@"
