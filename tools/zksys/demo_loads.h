/* SPDX-License-Identifier: MIT */
/*
 * demo_loads.h - the threads of known load that both demo workloads run
 * (zksys top without a PID, and the zksys-demo host), so that the two show
 * the same names. C and C++.
 */
#ifndef ZKSYS_DEMO_LOADS_H
#define ZKSYS_DEMO_LOADS_H

struct zksys_demo_load {
	const char *name; /* thread name (at most 15 bytes) */
	int percent;	  /* share of one processor it keeps busy */
};

static const struct zksys_demo_load zksys_demo_loads[] = {
	{"busy-100", 100},
	{"busy-50", 50},
	{"busy-10", 10},
	{"idle", 0},
};

#define ZKSYS_DEMO_NLOADS (sizeof zksys_demo_loads / sizeof zksys_demo_loads[0])

#endif /* ZKSYS_DEMO_LOADS_H */
