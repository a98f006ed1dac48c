#!/bin/sh
# SPDX-License-Identifier: MIT
# clock.sh SOURCE - install the zone source SOURCE as the device's zone.
#
# SOURCE is zone source text for the zone compiler (zic) that defines a zone
# named "localtime" (libzk-sys writes it to /tmp/zksys.tzfile.tmp, or to a
# file of its own directory when that name is taken).
#   1. Compile it with zic into a private temporary directory.
#   2. Copy the compiled zone beside the file it replaces and flush it.
#   3. Rename it over that file and flush the directory.
# /etc/localtime is often a symbolic link into /usr/share/zoneinfo, which
# selects a zone of the database: that link is replaced by the rename, never
# written through. Any other link is the device's own place for its zone (a
# read-only /etc whose zone lives in writable storage): the file at its end
# is replaced, beside itself, and the link stays.
#
# Exit status 0 on success; otherwise 1 with a one-line reason on standard
# error, and /etc/localtime as it was.
set -u

target=/etc/localtime
if [ -L "$target" ]; then
	end=$(readlink -f -- "$target") || end=
	case "$end" in
	'' | /usr/share/zoneinfo/*) ;;
	*) target=$end ;;
	esac
fi
dir=$(dirname -- "$target")
work=
new=

die() {
	printf 'clock.sh: %s\n' "$*" >&2
	exit 1
}

# Run by the EXIT trap only.
# shellcheck disable=SC2317
cleanup() {
	if [ -n "$new" ]; then rm -f -- "$new"; fi
	if [ -n "$work" ]; then rm -rf -- "$work"; fi
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

[ $# -eq 1 ] || die "usage: clock.sh ZONE-SOURCE"
src=$1
if [ ! -f "$src" ] || [ ! -r "$src" ]; then
	die "cannot read zone source: $src"
fi

# The zone compiler lives in /usr/sbin, which a daemon's PATH may lack.
zic=$(command -v zic 2>/dev/null) || zic=
if [ -z "$zic" ]; then
	for d in /usr/sbin /sbin /usr/local/sbin; do
		if [ -x "$d/zic" ]; then
			zic=$d/zic
			break
		fi
	done
fi
[ -n "$zic" ] || die "zone compiler zic not found"

# 1. Compile.
work=$(mktemp -d) || die "cannot create a temporary directory"
if ! "$zic" -d "$work/out" "$src" 2>"$work/err"; then
	reason=$(grep -v '^[[:space:]]*$' "$work/err" | head -n 1)
	die "zic failed: ${reason:-exit status not 0}"
fi
[ -f "$work/out/localtime" ] || die "no zone named localtime in $src"

# 2. A new file in the same directory, so that the rename is atomic.
new=$(mktemp "$dir/.localtime.XXXXXX") || die "cannot create a file in $dir"
cp -- "$work/out/localtime" "$new" || die "cannot copy the compiled zone to $new"
chmod 0644 "$new" || die "cannot set the mode of $new"
sync -- "$new" || die "cannot flush $new"

# 3. Replace the directory entry itself (-T: never move into a directory
# that an old link may point at).
mv -f -T -- "$new" "$target" || die "cannot rename $new to $target"
new=
sync -- "$dir" 2>/dev/null || true
exit 0
