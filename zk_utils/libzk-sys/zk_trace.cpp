// SPDX-License-Identifier: MIT
// zk_trace.cpp - marker-file check behind the trace macros of zk_trace.h.
#include "zk_trace.h"

namespace zk {

bool trace_enabled(const char *marker) noexcept
{
	int saved = errno;
	bool on = ::access(marker, R_OK) == 0;
	errno = saved;
	return on;
}

} // namespace zk
