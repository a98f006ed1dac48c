#!/bin/bash
# SPDX-License-Identifier: MIT
# abi_check.sh LIB MAP - the shared object exports exactly the names of the
# version script, and needs nothing but the C runtime.
# NM and READELF may name the target's binutils (cross build).
set -euo pipefail
lib=$1 map=$2
nm=${NM:-nm} readelf=${READELF:-readelf}

want=$(sed -n 's/^[[:space:]]*\([a-z_][a-z0-9_]*\);.*/\1/p' "$map" | sort)
have=$("$nm" -D --defined-only "$lib" | awk '$2 ~ /^[TWDBRV]$/ {print $3}' |
	sed 's/@.*//' | grep -v '^ZKSYS_' | sort)
if [ "$want" != "$have" ]; then
	echo "exported names differ from $map:" >&2
	diff <(echo "$want") <(echo "$have") >&2 || true
	exit 1
fi

# The interface itself, independent of the version script, so that a name
# added to both the script and the code is caught as well.
interface="zksys_proc_cpu_rate_init zksys_proc_cpu_rate_fini scan_proc
zksys_proc_cpu_rate zksys_sys_cpu_rate zksys_proc_cpu_rate_fd_budget
sys_get_proc_cpu_usage sys_get_vsd_proc_cpu_usage sys_get_vsd_cpu_usage_sec5
sys_get_cpu_usage sys_get_cpu_usage_sec5 sys_get_cpu_usage_min1
sys_get_cpu_usage_min5 sys_get_sampletime sys_set_sampletime
sys_get_statwindowtime sys_set_statwindowtime sys_get_warnresendtime
sys_set_warnresendtime sys_query_proc_cpu_usage sys_query_vsd_proc_cpu_usage
sys_query_vsd_cpu_usage_sec5 zksys_query_cpu_rate zksys_query_cpu_rate_init
zksys_query_cpu_rate_fini zksys_cli_change
zksys_get_zoneinfo zksys_get_timezone zksys_get_summerinfo delete_summer_cfgfile
create_tz_file zksys_set_timezone zksys_close_timezone zksys_settimeofday
zksys_proc_cpu_rate_export zksys_version"
want_iface=$(echo "$interface" | tr ' ' '\n' | sort)
if [ "$want_iface" != "$have" ]; then
	echo "exported names differ from the library's interface:" >&2
	diff <(echo "$want_iface") <(echo "$have") >&2 || true
	exit 1
fi

needed=$("$readelf" -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
# The C runtime is libc.so.6; on MIPS its dynamic loader ld.so.1 holds the
# stack protector's guard, so a hardened build needs that too.
case "$needed" in
libc.so.6 | "libc.so.6"$'\n'"ld.so.1") ;;
*)
	echo "NEEDED must be libc.so.6 alone, is: $needed" >&2
	exit 1
	;;
esac
soname=$("$readelf" -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libzk-sys.so.1 ] || { echo "SONAME is '$soname'" >&2; exit 1; }
echo "abi: $(echo "$have" | wc -l) exported names, NEEDED: $needed, SONAME: $soname"
