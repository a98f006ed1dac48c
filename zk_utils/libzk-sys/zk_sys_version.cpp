// SPDX-License-Identifier: MIT
// zk_sys_version.cpp - the run-time version query. The string is the one
// the public header carries, so a program can compare the two.
#include "zk_sys_version.h"

extern "C" const char *zksys_version(void)
{
	return ZKSYS_VERSION_STRING;
}
