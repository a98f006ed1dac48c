// SPDX-License-Identifier: MIT
/*
 * zk_sys_clock_rule.cpp - the daylight-saving file "/etc/summertime": the
 * rule of the configured zone, written whole or not at all, read back
 * field by field, removed with the rule.
 *
 *   1. Writing and removing: create_summerinfo(), remove_summerinfo().
 *   2. Reading: parse_summerinfo(), zksys_get_summerinfo().
 *   3. Bringing in line with a change: set_summer_cfgfile().
 *
 * delete_summer_cfgfile(), which callers use, is a zone change of its own:
 * zk_sys_clock.cpp.
 */
#include "zk_sys_clock_rule.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zk_raii.h"
#include "zk_sys_clock_journal.h"

using namespace zk::clock;

namespace zk::clock {

/*
 * The file is replaced, not rewritten in place: a reader sees the old rule
 * or the new one, never an empty or partial file. Where /etc/summertime is
 * a link, its target is written and the link stays.
 *   1. The line, in a buffer.
 *   2. The place it goes: the file, or the end of the link.
 *   3. A fresh file beside it, with the mode and owner of the file it
 *      replaces, or the permissions a new stream would get (0666 less the
 *      umask) when there is none; flushed, renamed over the old one.
 */
int create_summerinfo(clock_zone_t *zone)
{
	if (!zone)
		return -EINVAL;
	/* 1. The precisions only guard a record whose words lack their NUL;
	 * a well-formed record prints exactly with the plain format. */
	char line[192];
	int n = std::snprintf(line, sizeof line, "%.31s %d %.7s %d %.7s %d %.7s %d %.7s %d %d",
			      zone->dst_name, zone->s_month, zone->s_num_week, zone->s_week,
			      zone->s_time, zone->e_month, zone->e_num_week, zone->e_week,
			      zone->e_time, zone->dst_hour, zone->dst_minute);
	if (n < 0 || n >= static_cast<int>(sizeof line))
		return -EIO;
	/* 2. */
	char place[PATH_MAX];
	if (resolve_place(zk::paths::summertime, place, sizeof place) != 0)
		return -errno;
	/* 3. */
	struct stat old;
	bool replaces = ::lstat(place, &old) == 0 && S_ISREG(old.st_mode);
	if (write_place(place, line, static_cast<size_t>(n), replaces ? &old : nullptr) != 0)
		return -errno;
	return 0;
}

int remove_summerinfo(bool aside)
{
	char place[PATH_MAX], old[PATH_MAX];
	if (resolve_place(zk::paths::summertime, place, sizeof place) != 0)
		return -errno;
	if (aside) {
		if (aside_of(place, old, sizeof old) != 0)
			return -errno;
		if (::rename(place, old) != 0 && errno != ENOENT)
			return -errno;
	} else if (::unlink(place) != 0 && errno != ENOENT) {
		return -errno;
	}
	sync_dir_of(place);
	return 0;
}

namespace {

/* One integer field of the file, read as a word: an optional sign and
 * digits, the whole word. 1 for a number, 0 for a word that is none (the
 * read stops there, as a scan with %d would), -1 for a number beyond an
 * int. */
int summer_number(const char *word, int *out)
{
	const char *p = word;
	bool neg = *p == '-';
	if (*p == '+' || *p == '-')
		p++;
	if (*p < '0' || *p > '9')
		return 0;
	long long v = 0;
	for (; *p >= '0' && *p <= '9'; p++) {
		v = v * 10 + (*p - '0');
		if (v > 2147483648LL)
			return -1;
	}
	if (*p != '\0')
		return 0;
	if (neg)
		v = -v;
	if (v > 2147483647LL)
		return -1;
	*out = static_cast<int>(v);
	return 1;
}

} // namespace

namespace {

bool blank(unsigned char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/* The next word of [*p, end), as a scan with %<width>s takes it: blanks
 * skipped, then at most @width bytes up to the next blank (a NUL byte is
 * part of the word, and ends the text stored). False at the end. */
bool next_word(const char *&p, const char *end, size_t width, char *out)
{
	while (p < end && blank(static_cast<unsigned char>(*p)))
		p++;
	if (p == end)
		return false;
	size_t n = 0;
	while (p < end && n < width && !blank(static_cast<unsigned char>(*p)))
		out[n++] = *p++;
	out[n] = '\0';
	return true;
}

} // namespace

/*
 * The words are read one byte wider than their fields: a word that fills the
 * extra byte is too long for the record, and the read fails with -EOVERFLOW
 * leaving the record untouched, rather than storing a cut word. The numbers
 * are read as words too, so that one beyond an int fails the same way
 * instead of overflowing a %d conversion.
 */
int parse_summerinfo(const char *buf, size_t len, clock_zone_t *zone)
{
	if (!zone || (!buf && len))
		return -EINVAL;

	/* A number word holds an int's 11 characters and a run of leading
	 * zeros; 32 characters are taken as too long for any. */
	constexpr size_t num_len = 32;
	char dst_name[sizeof zone->dst_name + 1];
	char s_num_week[sizeof zone->s_num_week + 1], s_time[sizeof zone->s_time + 1];
	char e_num_week[sizeof zone->e_num_week + 1], e_time[sizeof zone->e_time + 1];
	char s_month[num_len + 1], s_week[num_len + 1], e_month[num_len + 1], e_week[num_len + 1];
	char dst_hour[num_len + 1], dst_minute[num_len + 1];

	/* Position in the file: the word read, the field's size (0 for a
	 * number), the word field or the number field of the record. */
	struct field {
		char *word;
		size_t size;
		char *dest;
		int *num_dest;
	} fields[] = {
		{dst_name, sizeof zone->dst_name, zone->dst_name, nullptr},
		{s_month, 0, nullptr, &zone->s_month},
		{s_num_week, sizeof zone->s_num_week, zone->s_num_week, nullptr},
		{s_week, 0, nullptr, &zone->s_week},
		{s_time, sizeof zone->s_time, zone->s_time, nullptr},
		{e_month, 0, nullptr, &zone->e_month},
		{e_num_week, sizeof zone->e_num_week, zone->e_num_week, nullptr},
		{e_week, 0, nullptr, &zone->e_week},
		{e_time, sizeof zone->e_time, zone->e_time, nullptr},
		{dst_hour, 0, nullptr, &zone->dst_hour},
		{dst_minute, 0, nullptr, &zone->dst_minute},
	};
	const char *p = buf, *end = buf + len;
	int n = 0;
	for (field &f : fields) {
		if (!next_word(p, end, f.num_dest ? num_len : f.size, f.word))
			break;
		n++;
	}
	/* Nothing but blanks: no rule, and no error of the system's. */
	if (n == 0)
		return -ENODATA;

	int nums[11] = {};
	for (int i = 0; i < n; i++) {
		if (fields[i].num_dest) {
			int r = std::strlen(fields[i].word) >= num_len
					? -1
					: summer_number(fields[i].word, &nums[i]);
			if (r < 0)
				return -EOVERFLOW;
			if (r == 0) {
				n = i; // not a number: the read ends here
				break;
			}
		} else if (std::strlen(fields[i].word) >= fields[i].size) {
			return -EOVERFLOW;
		}
	}
	for (int i = 0; i < n; i++) {
		if (fields[i].num_dest)
			*fields[i].num_dest = nums[i];
		else
			std::memcpy(fields[i].dest, fields[i].word, std::strlen(fields[i].word) + 1);
	}
	return 0;
}

} // namespace zk::clock

/* The file holds one line of at most about 110 characters; what lies
 * beyond the first few KiB is not a rule the library wrote. */
extern "C" ZKSYS_API int zksys_get_summerinfo(clock_zone_t *zone)
{
	if (!zone)
		return -EINVAL;
	recover_zone_change();
	zk::unique_fd fd = zk::open_fd(zk::paths::summertime, O_RDONLY);
	if (!fd)
		return -errno;
	char buf[summer_read_max];
	size_t got = 0;
	while (got < sizeof buf) {
		ssize_t k = ::read(fd.get(), buf + got, sizeof buf - got);
		if (k < 0 && errno == EINTR)
			continue;
		if (k < 0)
			return -errno;
		if (k == 0)
			break;
		got += static_cast<size_t>(k);
	}
	return parse_summerinfo(buf, got, zone);
}

namespace zk::clock {

int set_summer_cfgfile(clock_zone_t *zone)
{
	if (!zone)
		return -1;
	switch (zone->dst) {
	case 0:
		/* A stale rule file does not stop the installation. */
		(void)remove_summerinfo(true);
		return 0;
	case 1:
		return create_summerinfo(zone);
	default:
		return -1;
	}
}

} // namespace zk::clock
