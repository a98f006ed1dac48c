// SPDX-License-Identifier: MIT
/*
 * zone_source_fuzz.cpp - a zone record of arbitrary bytes through the zone
 * source generation and its record checks.
 *
 *   1. The input: the first sizeof(clock_zone_t) bytes are the record
 *      (missing bytes are zero), in a heap block of exactly its size, so
 *      that a read past the end of the record shows.
 *   2. The target: tz_file_buffer(), and get_rule_date() for both rule
 *      dates, with the properties of a refused record (left as it was, and
 *      refused by create_tz_file with every file as it was) and of an
 *      accepted one (one text within the buffer, only the lines of its
 *      template, and only fields that a real zone could have).
 *
 * The files are compared only where they are the test's own: in the test
 * sandbox, where the replay of the corpus runs. The fuzzer itself runs
 * outside it, on the text alone.
 */
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "fuzz_common.h"
#include "zk_paths.h"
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

/* Whole content of @path, or "<missing>". */
std::string content(const char *path)
{
	std::string s = "<missing>";
	int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
	if (fd < 0)
		return s;
	s.clear();
	char b[4096];
	ssize_t n;
	while ((n = ::read(fd, b, sizeof b)) > 0)
		s.append(b, static_cast<size_t>(n));
	::close(fd);
	return s;
}

bool files_are_ours()
{
	const char *v = std::getenv("ZK_SANDBOXED");
	return v && std::strcmp(v, "1") == 0;
}

/* Every file a zone change may write. */
std::string all_files()
{
	std::string s;
	for (const char *p : {zk::paths::localtime, zk::paths::summertime, zk::paths::summertime_tmp,
			      zk::paths::tz_scratch, zk::paths::tz_private,
			      zk::paths::zone_journal})
		s += content(p) + '\0';
	return s;
}

bool zone_char(char c)
{
	return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
	       c == '+' || c == '-';
}

/* A word of letters, digits, '+' and '-' that ends within @size bytes. */
bool zone_word(const char *s, size_t size)
{
	size_t n = ::strnlen(s, size);
	return n > 0 && n < size && std::all_of(s, s + n, zone_char);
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
		if (files_are_ours()) {
			std::string files = all_files();
			FUZZ_CHECK(create_tz_file(zone.get()) == -1);
			FUZZ_CHECK(all_files() == files);
			FUZZ_CHECK(std::memcmp(zone.get(), &before, sizeof before) == 0);
		}
		return 0;
	}
	FUZZ_CHECK(before.dst == 0 || before.dst == 1);
	FUZZ_CHECK(std::memchr(buf, '\0', sizeof buf) != nullptr);

	/* The text fields are plain words and the sign is a sign (given by
	 * the caller without daylight saving, by the zone in force with it):
	 * nothing adds a line or a comment. */
	FUZZ_CHECK(zone->sign == '+' || zone->sign == '-');
	FUZZ_CHECK(zone_word(zone->name, sizeof zone->name));
	FUZZ_CHECK(zone->hour >= 0 && zone->minute >= 0 && zone->minute <= 59 &&
		   zone->hour * 60 + zone->minute <= 15 * 60);
	if (before.dst == 1) {
		FUZZ_CHECK(zone_word(zone->dst_name, sizeof zone->dst_name));
		/* A saving of 0:01 ... 2:00, or -2:00 ... -0:30 with its sign
		 * on the hours or, without hours, on the minutes. */
		int h = zone->dst_hour, m = zone->dst_minute;
		int save = h < 0 ? h * 60 - m : h * 60 + m;
		FUZZ_CHECK(h >= -2 && h <= 2 && m >= -59 && m <= 59 && (m >= 0 || h == 0));
		FUZZ_CHECK((save > 0 && save <= 120) || (save >= -120 && save <= -30));
		FUZZ_CHECK(count_of(buf, '%') == 0 && count_of(buf, '/') == 1);
		/* Each rule line has its ten fields: a time stays one word. */
		const char *second = std::strchr(buf, '\n') + 1;
		const char *third = std::strchr(second, '\n') + 1;
		std::string first_line(buf, static_cast<size_t>(second - buf));
		std::string second_line(second, static_cast<size_t>(third - second));
		FUZZ_CHECK(count_of(first_line.c_str(), ' ') == 9);
		FUZZ_CHECK(count_of(second_line.c_str(), ' ') == 9);
	} else {
		FUZZ_CHECK(count_of(buf, '%') == 0 && count_of(buf, '/') == 0);
	}
	size_t lines = before.dst == 0 ? 1 : 4;
	FUZZ_CHECK(count_of(buf, '\n') == lines);
	FUZZ_CHECK(count_of(buf, '#') == 0 && count_of(buf, '"') == 0);
	if (before.dst == 1)
		FUZZ_CHECK(std::strncmp(buf, "Rule ZELKOR min max - ", 22) == 0);
	else
		FUZZ_CHECK(std::strncmp(buf, "Zone localtime ", 15) == 0);
	return 0;
}
