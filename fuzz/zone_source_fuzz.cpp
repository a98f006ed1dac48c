/*
 * zone_source_fuzz.cpp - a zone record of arbitrary bytes through the zone
 * source generation and its record checks.
 *
 *   1. The input: the first sizeof(clock_zone_t) bytes are the record
 *      (missing bytes are zero), in a heap block of exactly its size, so
 *      that a read past the end of the record shows.
 *   2. The target: tz_file_buffer(), and get_rule_date() for both rule
 *      dates, with the properties of a refused record (left as it was) and
 *      of an accepted one (one text within the buffer, and only the lines
 *      of its template).
 */
#include <algorithm>
#include <cstring>

#include "fuzz_common.h"
#include "zk_raii.h"
#include "zk_sys_clock.h"

namespace {

size_t count_of(const char *s, char c)
{
	size_t n = 0;
	for (; *s; s++)
		n += *s == c;
	return n;
}

/* The rule date of a week word, when the word is one. */
void rule_date(const char *field, size_t size, int week)
{
	if (!std::memchr(field, '\0', size))
		return;
	char num_week[8];
	std::memcpy(num_week, field, sizeof num_week);
	char date[zk::clock::rule_date_len];
	std::memset(date, 'x', sizeof date);
	int r = zk::clock::get_rule_date(date, num_week, week);
	FUZZ_CHECK(r == 0 || r == -1);
	if (week < 0 || week > 6)
		FUZZ_CHECK(r == -1);
	if (r == 0)
		FUZZ_CHECK(std::memchr(date, '\0', sizeof date) != nullptr);
}

} // namespace

/* The zone in force is whatever TZ says, not this machine's. */
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	::setenv("TZ", "CET-1", 1);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	/* 1. The record. */
	zk::heap_ptr<clock_zone_t> zone = zk::heap_zalloc<clock_zone_t>(1);
	if (!zone)
		return 0;
	if (size)
		std::memcpy(zone.get(), data, std::min(size, sizeof(clock_zone_t)));
	clock_zone_t before = *zone.get();

	/* 2. The rule dates alone. */
	rule_date(zone->s_num_week, sizeof zone->s_num_week, zone->s_week);
	rule_date(zone->e_num_week, sizeof zone->e_num_week, zone->e_week);

	/* 3. The whole text. */
	char buf[zk::clock::tz_buf_len];
	std::memset(buf, 'x', sizeof buf);
	int r = zk::clock::tz_file_buffer(buf, zone.get());
	FUZZ_CHECK(r == 0 || r == -1);
	if (r != 0) {
		FUZZ_CHECK(std::memcmp(zone.get(), &before, sizeof before) == 0);
		return 0;
	}
	FUZZ_CHECK(before.dst == 0 || before.dst == 1);
	FUZZ_CHECK(std::memchr(buf, '\0', sizeof buf) != nullptr);

	/* The text fields are plain words: none of them adds a line or a
	 * comment. The sign is one character printed as given (with daylight
	 * saving the zone in force supplies it); only '+' and '-' are signs,
	 * and any other byte there is the caller's to answer for. */
	if (zone->sign != '+' && zone->sign != '-')
		return 0;
	size_t lines = before.dst == 0 ? 1 : 4;
	FUZZ_CHECK(count_of(buf, '\n') == lines);
	FUZZ_CHECK(count_of(buf, '#') == 0 && count_of(buf, '"') == 0);
	if (before.dst == 1)
		FUZZ_CHECK(std::strncmp(buf, "Rule ZELKOR min max - ", 22) == 0);
	else
		FUZZ_CHECK(std::strncmp(buf, "Zone localtime ", 15) == 0);
	return 0;
}
