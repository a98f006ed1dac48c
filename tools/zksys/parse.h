/* SPDX-License-Identifier: MIT */
/*
 * parse.h - the strict parsers behind zksys tz and zksys clock. Each one
 * either accepts its text whole or says which field is wrong and what range
 * it has, in words meant for the person who typed it.
 */
#ifndef ZKSYS_PARSE_H
#define ZKSYS_PARSE_H

#include <string>
#include <sys/time.h>

namespace zksys {

/* A zone abbreviation: 3 to 31 letters A-Z, a-z. "" when `s` is one, else
 * the complaint (naming `field`). */
std::string check_zone_name(const std::string &s, const char *field);

/* One end of a daylight-saving rule, as written on the command line:
 * MONTH,WEEK,WEEKDAY,TIME, for example "Mar,last,Sun,2:00" or "3,5,0,2:00".
 *   MONTH    1 ... 12 or Jan ... Dec
 *   WEEK     1 ... 5 (the n-th such weekday of the month) or last
 *   WEEKDAY  0 ... 6 (0 = Sunday) or Sun ... Sat
 *   TIME     H or H:MM, H 0 ... 24, MM 00 ... 59, optionally followed by
 *            s (standard time) or u (UTC) as the zone compiler reads it. */
struct rule_end {
	int month = 0;	     /* 1 ... 12 */
	std::string week;    /* "1" ... "5" or "last" */
	int weekday = 0;     /* 0 ... 6 */
	std::string time;    /* as given, at most 7 characters */
};

/* "" and `*out` filled, or the complaint; `which` is "START" or "END". */
std::string parse_rule_end(const std::string &s, const char *which, rule_end *out);

/* The daylight-saving amount H[:MM], H 0 ... 12, MM 00 ... 59, more than
 * 0:00. "" or the complaint. */
std::string parse_amount(const std::string &s, int *hours, int *minutes);

/* An ISO 8601 date and time: YYYY-MM-DDTHH:MM[:SS[.fraction]][Z|+HH:MM|-HH:MM]
 * ("T" or a blank between date and time; +HHMM and +HH accepted). Without a
 * zone designator the time is local time. "" and `*tv` filled, or the
 * complaint. */
std::string parse_iso8601(const std::string &s, struct timeval *tv);

} // namespace zksys

#endif /* ZKSYS_PARSE_H */
