/*
 * api.h - the library's public interface as zksys uses it.
 *
 * zksys is built in the same tree as the library. While a subsystem of the
 * library is still a placeholder in that tree, CMake says so
 * (ZKSYS_CLI_NO_MONITOR, ZKSYS_CLI_NO_CLOCK): its functions are then only
 * weakly referenced, so zksys still links and reports the missing part at
 * run time instead of failing the whole build. A complete library takes
 * neither path.
 */
#ifndef ZKSYS_API_H
#define ZKSYS_API_H

#include <sys/time.h>

#include "zk_sys_msg.h"
#include "zk_sys_proc.h"
#include "zk_sys_time.h"

#if ZKSYS_CLI_NO_CLOCK_TYPES
/* The zone records, as the clock header declares them. */
extern "C" {
typedef struct clock_zone_s {
	char name[32];
	char sign;
	char reserved[3];
	int hour;
	int minute;
	int dst;
	char dst_name[32];
	int dst_hour;
	int dst_minute;
	int s_month;
	char s_num_week[8];
	char s_time[8];
	int s_week;
	int e_month;
	char e_num_week[8];
	char e_time[8];
	int e_week;
} clock_zone_t;

typedef struct zksys_zone_s {
	char name[32];
	int hour;
	int minute;
} zksys_zone_t;

int zksys_get_zoneinfo(clock_zone_t *zone);
int zksys_get_timezone(zksys_zone_t *zone);
int zksys_get_summerinfo(clock_zone_t *zone);
int delete_summer_cfgfile(clock_zone_t *zone);
int create_tz_file(clock_zone_t *zone);
int zksys_set_timezone(zksys_zone_t *zone);
int zksys_close_timezone(void);
int zksys_settimeofday(struct timeval *tv);
}
#endif

#if ZKSYS_CLI_NO_MONITOR
#pragma weak zksys_proc_cpu_rate_init
#pragma weak zksys_proc_cpu_rate
#pragma weak zksys_sys_cpu_rate
#define ZKSYS_HAVE_MONITOR (&zksys_proc_cpu_rate_init != nullptr)
#else
#define ZKSYS_HAVE_MONITOR true
#endif

#if ZKSYS_CLI_NO_CLOCK
#pragma weak zksys_get_zoneinfo
#pragma weak zksys_get_summerinfo
#pragma weak create_tz_file
#pragma weak zksys_set_timezone
#pragma weak zksys_close_timezone
#pragma weak zksys_settimeofday
#define ZKSYS_HAVE_CLOCK (&zksys_settimeofday != nullptr)
#else
#define ZKSYS_HAVE_CLOCK true
#endif

#endif /* ZKSYS_API_H */
