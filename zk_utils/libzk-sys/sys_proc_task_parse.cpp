// SPDX-License-Identifier: MIT
/*
 * sys_proc_task_parse.cpp - the monitor's readers and parsers of /proc
 * texts: a buffer or a descriptor in, values out. The stat line of a task,
 * the processor lines of /proc/stat and the uptime token are parsed here and
 * nowhere else; the fuzzers and the unit tests feed these directly.
 */
#include "sys_proc_task_state.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "sys_proc_task_internal.h"
#include "zk_raii.h"

using namespace task_cpu;

namespace task_cpu {

/* read(2) that retries on EINTR. */
ssize_t read_retry(int fd, char *buf, size_t len)
{
	ssize_t n;
	do
		n = ::read(fd, buf, len);
	while (n < 0 && errno == EINTR);
	return n;
}

/* One read(2) of at most 511 bytes of @filename, relative to the directory
 * @dirfd (or AT_FDCWD), NUL-terminated. */
int read_file_to_buf_at(int dirfd, const char *filename, char *buf)
{
	int raw;
	do
		raw = ::openat(dirfd, filename, O_RDONLY | O_CLOEXEC);
	while (raw < 0 && errno == EINTR);
	zk::unique_fd fd(raw);
	if (!fd) {
		TRACE2(" Error: %s.\n", std::strerror(errno));
		return -1;
	}
	ssize_t n = read_retry(fd.get(), buf, 511);
	buf[n > 0 ? n : 0] = '\0';
	return static_cast<int>(n);
}

int read_file_to_buf(const char *filename, char *buf)
{
	return read_file_to_buf_at(AT_FDCWD, filename, buf);
}

/* Next decimal number at *p after blanks; false when there is none. */
bool next_number(const char **p, uint64_t *out)
{
	const char *s = *p;
	while (*s == ' ' || *s == '\t')
		s++;
	if (*s < '0' || *s > '9')
		return false;
	uint64_t v = 0;
	while (*s >= '0' && *s <= '9')
		v = v * 10 + static_cast<uint64_t>(*s++ - '0');
	*p = s;
	*out = v;
	return true;
}

/* The task id named by a directory entry; false for any other name. */
bool task_entry_id(const char *name, uint32_t *id)
{
	uint64_t v = 0;
	if (!*name)
		return false;
	for (const char *p = name; *p; p++) {
		if (*p < '0' || *p > '9')
			return false;
		v = v * 10 + static_cast<uint64_t>(*p - '0');
		if (v > UINT32_MAX)
			return false;
	}
	*id = static_cast<uint32_t>(v);
	return true;
}

} // namespace task_cpu

namespace {

uint64_t sub_or_zero(uint64_t cur, uint64_t prev)
{
	return cur >= prev ? cur - prev : 0;
}

/* Lines of a descriptor, read in chunks into a stack buffer, so that a file
 * is read only as far as the caller wants. */
struct line_reader {
	int fd;
	char buf[4096];
	size_t pos = 0;
	size_t len = 0;
	bool eof = false;
	bool failed = false; /* a read error, which is no end of file */

	/* buf is filled by read() before any byte of it is looked at. */
	// cppcheck-suppress uninitMemberVar
	explicit line_reader(int f) : fd(f) {}

	/* The next line without its newline, or nullptr at the end or after a
	 * read error (failed). A line longer than the buffer comes back cut at
	 * the buffer's size. */
	char *next()
	{
		for (;;) {
			char *start = buf + pos;
			char *nl = len > pos ? static_cast<char *>(std::memchr(start, '\n', len - pos))
					     : nullptr;
			if (nl) {
				*nl = '\0';
				pos = static_cast<size_t>(nl - buf) + 1;
				return start;
			}
			if (eof) {
				if (pos == len)
					return nullptr;
				buf[len] = '\0';
				pos = len;
				return start;
			}
			if (pos > 0) {
				std::memmove(buf, start, len - pos);
				len -= pos;
				pos = 0;
			}
			if (len == sizeof buf - 1) {
				buf[len] = '\0';
				pos = len;
				return buf;
			}
			ssize_t n = read_retry(fd, buf + len, sizeof buf - 1 - len);
			if (n < 0) {
				failed = true;
				return nullptr;
			}
			if (n == 0)
				eof = true;
			len += static_cast<size_t>(n);
		}
	}
};

} // namespace

int parse_loadavg(const char *text, uint64_t *tasks, uint64_t *last_id)
{
	const char *p = text;
	for (int i = 0; i < 3; i++) {
		while (*p == ' ')
			p++;
		if (*p == '\0' || *p == ' ')
			return -1;
		while (*p && *p != ' ')
			p++;
	}
	uint64_t running, all, last;
	if (!next_number(&p, &running) || *p++ != '/' || !next_number(&p, &all) ||
	    !next_number(&p, &last))
		return -1;
	*tasks = all;
	*last_id = last;
	return 0;
}

int parse_uptime_token(const char *tok, uint64_t *uptime)
{
	uint64_t v = 0;
	int digits = 0;

	for (const char *p = tok; *p; p++) {
		if (*p == '.')
			continue;
		if (*p < '0' || *p > '9')
			break;
		v = v * 10 + static_cast<uint64_t>(*p - '0');
		digits++;
	}
	if (digits == 0)
		return -1;
	*uptime = v;
	return 0;
}

int proc_parse_jiffy_line(const char *line, long *cpu_no, jiffy_count_t *jifs)
{
	if (std::strncmp(line, "cpu", 3) != 0)
		return 1;
	const char *p = line + 3;
	long no = -1;
	if (*p >= '0' && *p <= '9') {
		uint64_t v = 0;
		next_number(&p, &v);
		if (v > INT32_MAX)
			return -1;
		no = static_cast<long>(v);
	}
	if (*p != ' ' && *p != '\t')
		return -1;

	/* Columns in the order the kernel writes them. */
	uint64_t col[8] = {};
	int n = 0;
	while (n < 8 && next_number(&p, &col[n]))
		n++;
	if (n < 4)
		return -1;
	*jifs = jiffy_count_t{};
	jifs->usr = col[0];
	jifs->nice = col[1];
	jifs->sys = col[2];
	jifs->idle = col[3];
	jifs->iowait = col[4];
	jifs->irq = col[5];
	jifs->softirq = col[6];
	jifs->steal = col[7];
	jifs->total = jifs->usr + jifs->nice + jifs->sys + jifs->idle + jifs->iowait +
		      jifs->irq + jifs->softirq + jifs->steal;
	jifs->busy = jifs->usr + jifs->nice + jifs->sys;
	*cpu_no = no;
	return 0;
}

namespace {

/* The "processes" line among the lines from @line on: the tasks made since
 * boot; UINT64_MAX when there is none. */
uint64_t read_forks(line_reader &rd, char *line)
{
	static constexpr char key[] = "processes ";
	for (; line; line = rd.next()) {
		if (std::strncmp(line, key, sizeof key - 1) != 0)
			continue;
		const char *p = line + sizeof key - 1;
		uint64_t v;
		return next_number(&p, &v) ? v : UINT64_MAX;
	}
	return UINT64_MAX;
}

int read_jiffies(line_reader &rd, jiffy_count_t *cur, const jiffy_count_t *prev,
		 uint32_t cpu_core_num, uint32_t *listed, cpu_set_t *online, uint64_t *forks)
{
	long no;
	jiffy_count_t j;

	if (online)
		CPU_ZERO(online);

	/* 1. The all-processor line comes first. */
	char *line = rd.next();
	if (!line || proc_parse_jiffy_line(line, &no, &j) != 0 || no != -1) {
		TRACE2(" Error: %s.\n", std::strerror(errno));
		return -1;
	}
	cur[0] = j;

	/* 2. Processor lines, matched by their number: an offline processor
	 * has no line and keeps its counters, so it adds nothing new. The
	 * first line that is not a processor line ends the reading. */
	uint32_t next = 1, count = 0;
	long last = -1;
	while ((line = rd.next()) != nullptr) {
		int rc = proc_parse_jiffy_line(line, &no, &j);
		if (rc == 1)
			break;
		/* The kernel lists each processor once, in rising order; a
		 * reading that does not would count one processor twice in
		 * the per-task scale. */
		if (rc < 0 || no <= last) {
			TRACE2(" Error: %s.\n", std::strerror(errno));
			return -1;
		}
		last = no;
		count++;
		if (static_cast<uint64_t>(no) >= cpu_core_num)
			continue;
		if (online && no < CPU_SETSIZE)
			CPU_SET(static_cast<size_t>(no), online);
		uint32_t idx = static_cast<uint32_t>(no) + 1;
		for (; next < idx; next++)
			cur[next] = prev[next];
		cur[idx] = j;
		if (idx >= next)
			next = idx + 1;
	}
	if (rd.failed) {
		TRACE2(" Error: %s.\n", std::strerror(errno));
		return -1;
	}
	for (; next <= cpu_core_num; next++)
		cur[next] = prev[next];
	if (count == 0) {
		TRACE2(" Error: no processor line.\n");
		return -1;
	}
	*listed = count;
	/* Past the processor lines only when asked: the rest of the text is
	 * one more read at most. */
	if (forks)
		*forks = read_forks(rd, line);
	return 0;
}

} // namespace

int proc_read_jiffies_fd(int fd, jiffy_count_t *cur, const jiffy_count_t *prev,
			 uint32_t cpu_core_num, uint32_t *listed, cpu_set_t *online,
			 uint64_t *forks)
{
	line_reader rd(fd);
	return read_jiffies(rd, cur, prev, cpu_core_num, listed, online, forks);
}

void jiffy_delta(const jiffy_count_t *cur, const jiffy_count_t *prev, uint64_t *busy,
		 uint64_t *total)
{
	/* Field by field, so that a counter that went backwards (idle and
	 * iowait accounting, a processor back online) adds nothing and busy
	 * never exceeds total. */
	uint64_t b = sub_or_zero(cur->usr, prev->usr) + sub_or_zero(cur->nice, prev->nice) +
		     sub_or_zero(cur->sys, prev->sys);
	uint64_t t = b + sub_or_zero(cur->idle, prev->idle) +
		     sub_or_zero(cur->iowait, prev->iowait) + sub_or_zero(cur->irq, prev->irq) +
		     sub_or_zero(cur->softirq, prev->softirq) +
		     sub_or_zero(cur->steal, prev->steal);
	*busy = b;
	*total = t;
}

const char *procps_skip_fields(const char *ptr, int cnt)
{
	while (cnt-- > 0 && *ptr) {
		while (*ptr && *ptr != ' ')
			ptr++;
		if (*ptr == ' ')
			ptr++;
	}
	return ptr;
}

void procps_strtodst(const char **ptr, char *dst)
{
	/* The kernel writes the name as it is, so it may hold ")" itself:
	 * it ends at the last ")" of the text. */
	const char *open = *ptr;
	const char *name = *open ? open + 1 : open;
	const char *close = std::strrchr(name, ')');
	size_t len = close ? static_cast<size_t>(close - name) : std::strlen(name);
	if (len > 31)
		len = 31;
	std::memcpy(dst, name, len);
	dst[len] = '\0';
	if (!close) {
		*ptr = name + std::strlen(name);
		return;
	}
	const char *p = close + 1;
	if (*p == ' ')
		p++;
	*ptr = p;
}

uint64_t procps_strtoul(const char **ptr)
{
	const char *p = *ptr;
	uint64_t v = 0;

	while (*p && *p != ' ')
		v = v * 10 + static_cast<uint64_t>(*p++ - '0');
	if (*p == ' ')
		p++;
	*ptr = p;
	return v;
}

uint64_t procps_strtouint64(const char **ptr)
{
	return procps_strtoul(ptr);
}

int32_t procps_strtol(const char **ptr)
{
	if (**ptr == '-') {
		(*ptr)++;
		return static_cast<int32_t>(0u - static_cast<uint32_t>(procps_strtoul(ptr)));
	}
	return static_cast<int32_t>(static_cast<uint32_t>(procps_strtoul(ptr)));
}

int procps_parse_stat(const char *text, stat_fields_t *out)
{
	const char *p = text;
	stat_fields_t f{};

	/* Fields 1 to 22 carry what a sample needs; a text that ends before
	 * them (cut off or malformed) is refused. Later fields are kept when
	 * present. */
	if (!*p)
		return -1;
	f.id = static_cast<uint32_t>(procps_strtoul(&p));
	if (*p != '(')
		return -1;
	procps_strtodst(&p, f.comm);
	if (!*p)
		return -1;
	f.status = *p++;
	if (*p == ' ')
		p++;
#define NEED()                \
	do {                  \
		if (!*p)      \
			return -1; \
	} while (0)
	NEED();
	f.ppid = static_cast<uint32_t>(procps_strtoul(&p));
	NEED();
	f.pgrp = static_cast<uint32_t>(procps_strtoul(&p));
	p = procps_skip_fields(p, 1);
	NEED();
	f.tty = static_cast<uint32_t>(procps_strtoul(&p));
	p = procps_skip_fields(p, 6);
	NEED();
	f.utime = procps_strtouint64(&p);
	NEED();
	f.stime = procps_strtouint64(&p);
	p = procps_skip_fields(p, 2);
	NEED();
	f.priority = procps_strtol(&p);
	p = procps_skip_fields(p, 1);
	f.num_threads = procps_strtol(&p);
	p = procps_skip_fields(p, 1);
	NEED();
	f.start_time = procps_strtouint64(&p);
#undef NEED
	f.vsz = procps_strtoul(&p);
	p = procps_skip_fields(p, 2);
	f.code_start = procps_strtoul(&p);
	f.code_end = procps_strtoul(&p);
	f.startstack = procps_strtoul(&p);
	p = procps_skip_fields(p, 10);
	f.last_seen_cpu = static_cast<int32_t>(static_cast<uint32_t>(procps_strtoul(&p)));
	*out = f;
	return 0;
}
