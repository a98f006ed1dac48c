/* SPDX-License-Identifier: MIT */
/* zk_sys.h - all of libzk-sys: the CPU monitor, the sysmon client and the
 * clock and time-zone functions. */
#ifndef ZK_SYS_H
#define ZK_SYS_H

#include "zk_sys_result.h"
#include "zk_sys_proc.h"
#include "zk_sys_msg.h"
#include "zk_sys_time.h"
#include "zk_sys_version.h"

#endif /* ZK_SYS_H */
