/* SPDX-License-Identifier: MIT */
/*
 * zk_sys_msg.h - the sysmon daemon client of libzk-sys.
 *
 * Every call is one request/reply exchange with the device's sysmon daemon
 * over a fresh local stream socket, "/tmp/.sysmon0.proc.sock" (connection 0:
 * the sys_get_* and sys_set_* functions) or "/tmp/.sysmon1.proc.sock"
 * (connection 1: sys_query_*, zksys_query_cpu_rate, zksys_cli_change).
 * CPU figures are integers in tenths of a percent; the float getters divide
 * by 10 and return percent. A failed exchange returns ZKSYS_EFAIL (-1;
 * ZKSYS_EFAIL_PERCENT, -0.1, from the float getters); a daemon reply of -1
 * cannot be told apart from it. A daemon that
 * runs as neither root nor the caller's effective user is not believed: the
 * call fails as if none were listening.
 */
#ifndef ZK_SYS_MSG_H
#define ZK_SYS_MSG_H

#include <stdint.h>

#include "zk_sys_export.h"
#include "zk_sys_result.h"

/* The header of one message in either direction, in host byte order. The
 * length - 4 bytes of ASCII text that follow it carry no NUL. */
typedef struct sysmon_msg_header_s {
	uint16_t type;   /* 1 request, 2 reply */
	uint16_t length; /* whole message: 4 + text length */
} sysmon_msg_header_t;

ZKSYS_BEGIN_DECLS

/* Connection 0. */
ZKSYS_API float sys_get_proc_cpu_usage(int flag);
ZKSYS_API int sys_get_vsd_proc_cpu_usage(int flag, int vsd);
ZKSYS_API int sys_get_vsd_cpu_usage_sec5(int vsd);
ZKSYS_API float sys_get_cpu_usage(void);
ZKSYS_API float sys_get_cpu_usage_sec5(void);
ZKSYS_API float sys_get_cpu_usage_min1(void);
ZKSYS_API float sys_get_cpu_usage_min5(void);
ZKSYS_API int sys_get_sampletime(void);
ZKSYS_API int sys_set_sampletime(int var);
ZKSYS_API int sys_get_statwindowtime(void);
ZKSYS_API int sys_set_statwindowtime(int var);
ZKSYS_API int sys_get_warnresendtime(void);
ZKSYS_API int sys_set_warnresendtime(int var);

/* Connection 1. */
ZKSYS_API int sys_query_proc_cpu_usage(int flag);
ZKSYS_API int sys_query_vsd_proc_cpu_usage(int flag, int vsd);
ZKSYS_API int sys_query_vsd_cpu_usage_sec5(int vsd);
/* `opt`: ZKSYSCPU_SEC5, ZKSYSCPU_MIN1 or ZKSYSCPU_MIN5; per-mille or -1. */
ZKSYS_API int zksys_query_cpu_rate(int opt);
ZKSYS_API int zksys_query_cpu_rate_init(void *opt);
ZKSYS_API int zksys_query_cpu_rate_fini(void *opt);
/* Tell the daemon the clock configuration changed; its reply, or -1. */
ZKSYS_API int zksys_cli_change(int flag);

ZKSYS_END_DECLS

#endif /* ZK_SYS_MSG_H */
