/* zk_sys_msg.h - the sysmon daemon client of libzk-sys (placeholder). */
#ifndef ZK_SYS_MSG_H
#define ZK_SYS_MSG_H
#include "zk_sys_export.h"
#endif /* ZK_SYS_MSG_H */
