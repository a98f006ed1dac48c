/* zk_sys_time.h - clock and time-zone functions of libzk-sys (placeholder). */
#ifndef ZK_SYS_TIME_H
#define ZK_SYS_TIME_H
#include "zk_sys_export.h"
#endif /* ZK_SYS_TIME_H */
