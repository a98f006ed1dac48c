/* SPDX-License-Identifier: MIT */
/*
 * api.h - the library's public interface as zksys uses it: nothing but the
 * exported headers.
 */
#ifndef ZKSYS_API_H
#define ZKSYS_API_H

#include <sys/time.h>

#include "zk_sys_msg.h"
#include "zk_sys_proc.h"
#include "zk_sys_time.h"

#endif /* ZKSYS_API_H */
