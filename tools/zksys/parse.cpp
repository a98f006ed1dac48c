// SPDX-License-Identifier: MIT
/*
 * parse.cpp - strict parsers for zone names, daylight-saving rules and
 * ISO 8601 times.
 *
 *   1. Small scanners: fixed-width digits, names from a table.
 *   2. Zone names and rule ends.
 *   3. ISO 8601.
 */
#include <cctype>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <strings.h>

#include "parse.h"

namespace zksys {

namespace {

/* ---- 1. scanners --------------------------------------------------------- */

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...)
{
	// Messages are cut at 255 bytes, so overlong user input quoted in one is shortened rather than
	// overrunning the buffer.
	char buf[256];
	va_list ap;
	va_start(ap, f);
	std::vsnprintf(buf, sizeof buf, f, ap);
	va_end(ap);
	return buf;
}

/* Exactly `n` digits at `*p`; the cursor moves past them. */
bool digits(const char **p, int n, int *out)
{
	// The end of the string is no digit, so a short text fails here without being read past its
	// end. The cursor and `*out` change only on success.
	int v = 0;
	for (int k = 0; k < n; k++) {
		if (!std::isdigit(static_cast<unsigned char>((*p)[k])))
			return false;
		v = v * 10 + ((*p)[k] - '0');
	}
	*p += n;
	*out = v;
	return true;
}

/* A decimal number of 1 or 2 digits that is the whole of `s`. */
bool small_number(const std::string &s, int *out)
{
	if (s.empty() || s.size() > 2)
		return false;
	const char *p = s.c_str();
	// digits moves only this local cursor. Because it is asked for exactly as many digits as `s`
	// has bytes, success means that nothing else is in the string.
	return digits(&p, static_cast<int>(s.size()), out);
}

const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
			      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char *const weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

/* A number in [lo, hi] or a name of `names` (its index + lo). */
bool number_or_name(const std::string &s, const char *const *names, int lo, int hi, int *out)
{
	// `names` must hold hi - lo + 1 entries. With the months and lo = 1, "mar" matches index 2 and
	// gives 3. Case is ignored but the whole name must match, so "March" is refused, as is "13",
	// which is out of range and no name.
	int v;
	if (small_number(s, &v) && v >= lo && v <= hi) {
		*out = v;
		return true;
	}
	for (int k = 0; k <= hi - lo; k++)
		if (strcasecmp(s.c_str(), names[k]) == 0) {
			*out = lo + k;
			return true;
		}
	return false;
}

/* H or H:MM with H in [0, hmax]; the rest of the text is left in `*rest`. */
bool hours_minutes(const char *p, int hmax, int *h, int *m, const char **rest)
{
	// At most two digits are taken, so "123" stops with "3" in the rest, which the callers refuse.
	// "2:00s" gives 2, 0 and the rest "s". The outputs are written only once everything has
	// passed.
	int hh = 0, n = 0;
	while (std::isdigit(static_cast<unsigned char>(*p)) && n < 2) {
		hh = hh * 10 + (*p++ - '0');
		n++;
	}
	if (n == 0 || hh > hmax)
		return false;
	int mm = 0;
	if (*p == ':') {
		p++;
		if (!digits(&p, 2, &mm) || mm > 59)
			return false;
	}
	*h = hh;
	*m = mm;
	*rest = p;
	return true;
}

// The month indexes the table, so the caller must have checked that it is 1 to 12. February has 29
// days in 2024 and 2000, but 28 in 2100.
bool days_in_month_ok(int year, int month, int day)
{
	static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
	int max = days[month - 1];
	if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0))
		max = 29;
	return day >= 1 && day <= max;
}

} // namespace

/* ---- 2. zone names and rule ends ------------------------------------------- */

std::string check_zone_name(const std::string &s, const char *field)
{
	// Explicit ASCII ranges are used instead of isalpha, whose answer depends on the locale. An
	// empty name starts out as false and fails like any other bad one.
	bool letters = !s.empty();
	for (unsigned char c : s)
		if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
			letters = false;
	if (!letters || s.size() < 3 || s.size() > 31)
		return fmt("%s must be 3 to 31 letters A-Z or a-z (got '%s')", field, s.c_str());
	return "";
}

std::string parse_rule_end(const std::string &s, const char *which, rule_end *out)
{
	// The text is split at its commas into exactly four parts. `from` becomes npos only when the
	// last part taken ended the string, so a fifth field leaves n at 4 with `from` still pointing
	// at text, and is refused below. Empty parts are kept and fail their own field's check.
	std::string part[4];
	size_t n = 0, from = 0;
	for (;;) {
		size_t comma = s.find(',', from);
		// Testing before the store keeps `n` inside the array when a fourth comma is present.
		if (n == 4)
			break;
		part[n++] = s.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
		if (comma == std::string::npos) {
			from = std::string::npos;
			break;
		}
		from = comma + 1;
	}
	if (n != 4 || from != std::string::npos)
		return fmt("%s must be MONTH,WEEK,WEEKDAY,TIME, for example Mar,last,Sun,2:00 (got '%s')",
			   which, s.c_str());

	// The fields are gathered in a local, so the caller's rule stays untouched unless all four are
	// valid.
	rule_end r;
	if (!number_or_name(part[0], months, 1, 12, &r.month))
		return fmt("%s month must be 1 to 12 or Jan to Dec (got '%s')", which, part[0].c_str());

	// The week is kept as text, with "last" always in lower case. The length test refuses "01",
	// which small_number alone would take as 1.
	int week;
	if (strcasecmp(part[1].c_str(), "last") == 0)
		r.week = "last";
	else if (part[1].size() == 1 && small_number(part[1], &week) && week >= 1 && week <= 5)
		r.week = part[1];
	else
		return fmt("%s week must be 1 to 5 or last (got '%s')", which, part[1].c_str());

	if (!number_or_name(part[2], weekdays, 0, 6, &r.weekday))
		return fmt("%s weekday must be 0 to 6 (0 = Sunday) or Sun to Sat (got '%s')", which,
			   part[2].c_str());

	// 24:00 is allowed as the end of the day, but 24:30 is not, which hours_minutes cannot tell by
	// its hour limit alone. A single s or u may follow the time.
	int h, m;
	const char *rest;
	const char *t = part[3].c_str();
	if (!hours_minutes(t, 24, &h, &m, &rest) || (h == 24 && m != 0) ||
	    !(rest[0] == '\0' || ((rest[0] == 's' || rest[0] == 'u') && rest[1] == '\0')))
		return fmt("%s time must be H or H:MM from 0:00 to 24:00, optionally with s or u "
			   "(got '%s')",
			   which, part[3].c_str());
	// The time is stored as typed, suffix included; the parsed numbers serve only to check it.
	r.time = part[3];
	*out = r;
	return "";
}

std::string parse_amount(const std::string &s, int *hours, int *minutes)
{
	// "1" gives 1 hour 0 minutes and "0:30" gives 30 minutes. Zero is refused, and so is any text
	// left after the number.
	int h, m;
	const char *rest;
	if (!hours_minutes(s.c_str(), 12, &h, &m, &rest) || *rest || (h == 0 && m == 0))
		return fmt("SAVE must be H or H:MM from 0:01 to 12:59 (got '%s')", s.c_str());
	*hours = h;
	*minutes = m;
	return "";
}

/* ---- 3. ISO 8601 ------------------------------------------------------------ */

std::string parse_iso8601(const std::string &s, struct timeval *tv)
{
	const char *p = s.c_str();
	const char *form = "TIME must look like 2026-12-22T14:30:00 (date, T, time; seconds, "
			   "a fraction and Z or +HH:MM are optional)";
	int year, month, day, hour, minute, second = 0;
	long usec = 0;

	// The first failed test ends the chain, so the cursor never steps beyond the string's end.
	// This pass looks only at the shape; the values are checked once the whole text has been read.
	if (!digits(&p, 4, &year) || *p++ != '-' || !digits(&p, 2, &month) || *p++ != '-' ||
	    !digits(&p, 2, &day) || (*p != 'T' && *p != 't' && *p != ' '))
		return fmt("%s (got '%s')", form, s.c_str());
	p++;
	if (!digits(&p, 2, &hour) || *p++ != ':' || !digits(&p, 2, &minute))
		return fmt("%s (got '%s')", form, s.c_str());
	if (*p == ':') {
		p++;
		if (!digits(&p, 2, &second))
			return fmt("%s (got '%s')", form, s.c_str());
		if (*p == '.' || *p == ',') {
			p++;
			int n = 0;
			// Each digit is worth a tenth of the one before: ".25" gives 2 * 100000 + 5 * 10000 =
			// 250000 microseconds. Digits seven to nine are accepted but dropped, not rounded.
			long scale = 100000;
			while (std::isdigit(static_cast<unsigned char>(*p))) {
				if (n < 6)
					usec += (*p - '0') * scale;
				scale /= 10;
				p++;
				n++;
			}
			if (n == 0 || n > 9)
				return fmt("TIME fraction of a second must have 1 to 9 digits (got '%s')",
					   s.c_str());
		}
	}

	bool utc = false;
	long offset = 0; /* seconds east of UTC */
	if (*p == 'Z' || *p == 'z') {
		utc = true;
		p++;
	} else if (*p == '+' || *p == '-') {
		// The sign is kept apart from the hours so that it survives in "-00:30", where the hours
		// are zero.
		int sign = *p++ == '-' ? -1 : 1;
		int oh, om = 0;
		if (!digits(&p, 2, &oh))
			return fmt("%s (got '%s')", form, s.c_str());
		if (*p == ':')
			p++;
		if (std::isdigit(static_cast<unsigned char>(*p)) && !digits(&p, 2, &om))
			return fmt("%s (got '%s')", form, s.c_str());
		if (oh > 14 || om > 59)
			return fmt("TIME offset must be from -14:00 to +14:00 (got '%s')", s.c_str());
		utc = true;
		// "+05:30" gives 5 * 3600 + 30 * 60 = 19800 seconds.
		offset = sign * (oh * 3600L + om * 60L);
	}
	if (*p)
		return fmt("%s (got '%s')", form, s.c_str());

	if (year < 1970 || year > 9999)
		return fmt("TIME year must be 1970 to 9999 (got %04d)", year);
	// The month has to be checked before the day, because days_in_month_ok uses it as an index.
	if (month < 1 || month > 12)
		return fmt("TIME month must be 01 to 12 (got %02d)", month);
	if (!days_in_month_ok(year, month, day))
		return fmt("TIME day must be 01 to the last day of the month (got %02d)", day);
	if (hour > 23)
		return fmt("TIME hour must be 00 to 23 (got %02d)", hour);
	if (minute > 59)
		return fmt("TIME minute must be 00 to 59 (got %02d)", minute);
	// A leap second written as 60 is refused.
	if (second > 59)
		return fmt("TIME second must be 00 to 59 (got %02d)", second);

	struct tm tm = {};
	tm.tm_year = year - 1900;
	tm.tm_mon = month - 1;
	tm.tm_mday = day;
	tm.tm_hour = hour;
	tm.tm_min = minute;
	tm.tm_sec = second;
	time_t t;
	if (utc) {
		// timegm reads the fields as UTC, so an offset east of it is subtracted: 14:30 at +05:30
		// is 09:00 UTC.
		t = timegm(&tm) - offset;
	} else {
		// Without Z or an offset the time is local, and -1 lets mktime work out whether daylight
		// saving applies on that date.
		tm.tm_isdst = -1;
		t = mktime(&tm);
		if (t == static_cast<time_t>(-1))
			return fmt("TIME '%s' is not a local time of this zone", s.c_str());
	}
	// The year check alone does not ensure this: 1970-01-01T00:00 at +01:00 comes to -3600.
	if (t < 0)
		return fmt("TIME must not lie before 1970-01-01T00:00:00Z (got '%s')", s.c_str());
	tv->tv_sec = t;
	tv->tv_usec = usec;
	return "";
}

} // namespace zksys
