// SPDX-License-Identifier: MIT
/*
 * zk_sys_clock_install.cpp - a zone installed: the source text handed to
 * the installer in the scratch file, the installer run, and the check that
 * the installed file describes the zone asked for.
 *
 *   1. The zone the installed file describes, read from its TZif footer.
 *   2. check_tz_file().
 *   3. The scratch file, and create_tz_file(): the steps of one change,
 *      inside the lock and journal of zk_sys_clock_journal.cpp.
 */
#include "zk_sys_clock_install.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zk_raii.h"
#include "zk_spawn.h"
#include "zk_sys_clock_journal.h"
#include "zk_sys_clock_rule.h"
#include "zk_sys_clock_zone.h"

namespace zk::clock {

namespace {

const char *tzname0() { return tzname[0] ? tzname[0] : ""; }

/* ---- 1. the zone the installed file describes ---------------------------- */

/*
 * What /etc/localtime says, read from the file itself: the C library's own
 * zone state follows the host's TZ when it is set, and keeps a file it has
 * read before when the new one has the same inode and time stamp (an
 * installer that copies in place within one second). The TZif file's
 * footer holds the zone as a TZ string ("CET-1CEST,M3.5.0,M10.5.0/3"), which
 * is what the C library applies from it for the years its table does not
 * cover; zic writes it for every zone made of rules from min to max.
 */
struct installed_zone {
	char std_name[32] = {};
	long std_east = 0;
	bool has_dst = false;
	char dst_name[32] = {};
	long dst_east = 0;
};

uint32_t be32(const unsigned char *p)
{
	return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

/* A TZ string's name: letters, or anything of letters, digits, '+' and '-'
 * within <...>. */
bool tz_name(const char *&p, char *out, size_t size)
{
	size_t n = 0;
	if (*p == '<') {
		for (p++; *p && *p != '>'; p++) {
			if (n + 1 >= size)
				return false;
			out[n++] = *p;
		}
		if (*p++ != '>')
			return false;
	} else {
		for (; (*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z'); p++) {
			if (n + 1 >= size)
				return false;
			out[n++] = *p;
		}
	}
	out[n] = '\0';
	return n > 0;
}

/* A TZ string's offset, [+-]h[:mm[:ss]], in seconds west of UTC. */
bool tz_offset(const char *&p, long *west)
{
	long sign = 1;
	if (*p == '+' || *p == '-')
		sign = *p++ == '-' ? -1 : 1;
	long part[3] = {0, 0, 0};
	for (int i = 0; i < 3; i++) {
		if (i > 0) {
			if (*p != ':')
				break;
			p++;
		}
		if (!is_digit(*p))
			return false;
		for (int d = 0; is_digit(*p); d++, p++) {
			if (d == 3)
				return false;
			part[i] = part[i] * 10 + (*p - '0');
		}
	}
	*west = sign * (part[0] * 3600 + part[1] * 60 + part[2]);
	return true;
}

bool parse_tz_string(const char *s, installed_zone &z)
{
	long west = 0;
	if (!tz_name(s, z.std_name, sizeof z.std_name) || !tz_offset(s, &west))
		return false;
	z.std_east = -west;
	if (*s == '\0')
		return true;
	if (!tz_name(s, z.dst_name, sizeof z.dst_name))
		return false;
	z.has_dst = true;
	z.dst_east = z.std_east + 3600; // a TZ string's default saving
	if (*s == '+' || *s == '-' || is_digit(*s)) {
		if (!tz_offset(s, &west))
			return false;
		z.dst_east = -west;
	}
	return *s == '\0' || *s == ',';
}

/* 0 with @z filled from the footer of the file at /etc/localtime (followed
 * where it is a link, as the C library does), else -1. */
int read_installed_zone(installed_zone &z)
{
	zk::unique_fd fd = zk::open_fd(zk::paths::localtime, O_RDONLY);
	struct stat st;
	if (!fd || ::fstat(fd.get(), &st) != 0)
		return -1;
	if (!S_ISREG(st.st_mode) || st.st_size < 44 ||
	    static_cast<size_t>(st.st_size) >= zone_file_max)
		return -1;
	size_t size = static_cast<size_t>(st.st_size);
	zk::heap_ptr<unsigned char> buf = zk::heap_zalloc<unsigned char>(size + 1);
	if (!buf || read_all(fd.get(), reinterpret_cast<char *>(buf.get()), size) !=
			    static_cast<ssize_t>(size))
		return -1;
	const unsigned char *b = buf.get();

	/* Two headers and their data, 32-bit times then 64-bit times: the
	 * footer follows the second. The counts are those of the header that
	 * precedes each block. */
	uint64_t off = 0;
	for (int block = 0; block < 2; block++) {
		if (off + 44 > size || std::memcmp(b + off, "TZif", 4) != 0 || b[off + 4] < '2')
			return -1;
		const unsigned char *c = b + off + 20;
		uint64_t isut = be32(c), isstd = be32(c + 4), leap = be32(c + 8),
			 times = be32(c + 12), types = be32(c + 16), chars = be32(c + 20);
		uint64_t tlen = block == 0 ? 4 : 8;
		off += 44 + times * (tlen + 1) + types * 6 + chars + leap * (tlen + 4) + isstd + isut;
	}
	if (off + 2 > size || b[off] != '\n')
		return -1;
	const char *s = reinterpret_cast<const char *>(b + off + 1);
	const char *end = static_cast<const char *>(std::memchr(s, '\n', size - off - 1));
	if (!end)
		return -1;
	buf.get()[end - reinterpret_cast<const char *>(b)] = '\0';
	return parse_tz_string(s, z) ? 0 : -1;
}

} // namespace

int installed_rule()
{
	installed_zone z;
	if (read_installed_zone(z) != 0)
		return -1;
	return z.has_dst ? 1 : 0;
}

/* ---- 2. the check ------------------------------------------------------- */

int check_tz_file(clock_zone_t *zone)
{
	if (!zone)
		return -1;
	CLK_TRACE("name:%s, sign:%c, hour:%d, min:%d\r\n", zone->name, zone->sign, zone->hour,
		  zone->minute);
	/* Seconds west of UTC, as the C library counts them. Computed in long
	 * so that no record can overflow it. */
	long t = zone->hour * 3600L + zone->minute * 60L;
	if (zone->sign == '+')
		t = -t;
	CLK_TRACE("t:%ld\r\n", t);
	CLK_TRACE("before tzset tzname(%s), timezone:%ld, daylight:%d\r\n", tzname0(), ::timezone,
		  ::daylight);
	/* The process takes up the new zone (unless its TZ says otherwise);
	 * the decision rests on the file alone. */
	::tzset();
	CLK_TRACE("after tzset tzname(%s), timezone:%ld, daylight:%d\r\n", tzname0(), ::timezone,
		  ::daylight);
	installed_zone got;
	bool read = read_installed_zone(got) == 0;
	if (!read || std::strcmp(got.std_name, zone->name) != 0 || -got.std_east != t) {
		CLK_TRACE("zone->name:%s tzname[0]:%s timezone:%ld, t:%ld\r\n", zone->name,
			  got.std_name, -got.std_east, t);
		return -1;
	}
	/* With a rule, the daylight part too: an installer that exits 0 and
	 * installs nothing leaves the standard part (taken from the zone in
	 * force) matching. */
	long saving = saving_minutes(*zone) * 60L;
	if (zone->dst == 1 && (!got.has_dst || std::strcmp(got.dst_name, zone->dst_name) != 0 ||
			       got.dst_east != got.std_east + saving)) {
		CLK_TRACE("zone->dst_name:%s tzname[1]:%s daylight:%d\r\n", zone->dst_name,
			  got.dst_name, got.has_dst ? 1 : 0);
		return -1;
	}
	return 0;
}

/* ---- 3. the scratch file and the change --------------------------------- */

namespace {

/* The scratch file sits in a directory every user can write. Only a file
 * that this user created and that has no other name may be emptied and
 * handed to the installer: never a file someone planted there, nor a hard
 * link to a file elsewhere. */
bool scratch_is_ours(int fd)
{
	struct stat st;
	if (::fstat(fd, &st) != 0)
		return false;
	if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
		errno = EPERM;
		return false;
	}
	return true;
}

/*
 * The file the installer gets: the scratch file at its fixed name while it
 * is provably the library's own, else a new file in the library's
 * directory, which nobody else can have made or replaced. Anything planted
 * at the fixed name is left as it is, and blocks nothing. The path in
 * @path.
 */
zk::unique_fd open_source(const char **path)
{
	/* Opened without truncating, without following a link and without
	 * blocking on a FIFO; emptied only once it is known to be ours. */
	zk::unique_fd fd =
		zk::open_fd(zk::paths::tz_scratch, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0644);
	if (fd && scratch_is_ours(fd.get())) {
		*path = zk::paths::tz_scratch;
		return fd;
	}
	fd.reset();
	::unlink(zk::paths::tz_private);
	*path = zk::paths::tz_private;
	return zk::open_fd(zk::paths::tz_private, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
}

/* The private source file goes with the call that made it. */
struct drop_private {
	const char *const *path;
	~drop_private()
	{
		if (*path == zk::paths::tz_private)
			::unlink(zk::paths::tz_private);
	}
};

} // namespace

} // namespace zk::clock

using namespace zk::clock;

#define ZONE_ARGS zone->name, zone->sign, zone->hour, zone->minute

/*
 * A zone change leaves either the new zone and its rule, or the old zone
 * file and the old rule file exactly as they were, also when its host dies
 * on the way or another change is asked for meanwhile:
 *   1. The zone lock; a change its owner left unfinished is rolled back.
 *   2. The zone source text; every field is checked here, before anything
 *      is touched.
 *   3. The installer's source file with the text: the scratch file, or
 *      one of the library's own directory.
 *   4. The journal: copies of both files, then what they were.
 *   5. The rule file written (with a rule) or removed (without), so that
 *      the installer finds the new one.
 *   6. The installer, with a time-out.
 *   7. The check that the installed file describes the zone asked for.
 *   8. The journal goes. Any failure from step 4 on rolls it back.
 */
extern "C" ZKSYS_API int create_tz_file(clock_zone_t *zone)
{
	if (!zone)
		return -1;
	char buf[tz_buf_len];

	/* 1. The name may still lack its NUL here. */
	CLK_TRACE("name:%.31s, sign:%c, hour:%d, min:%d\r\n", zone->name, zone->sign, zone->hour,
		  zone->minute);
	zone_lock lock;
	if (lock.take(command_timeout_ms.load()) != 0 || recover_locked() != 0) {
		CLK_TRACE("lock %s err: %s.\n", zk::paths::zone_lock, std::strerror(errno));
		return -1;
	}

	/* 2. */
	if (tz_file_buffer(buf, zone) != 0) {
		CLK_TRACE("tz_file_buffer fail. name:%.31s, sign:%c, hour:%d, min:%d\r\n", ZONE_ARGS);
		return -1;
	}
	CLK_TRACE("tz_file_buffer succ name:%s, sign:%c, hour:%d, min:%d, buf:%s\r\n", ZONE_ARGS,
		  buf);

	/* 3. */
	const char *source = nullptr;
	drop_private gone{&source};
	zk::unique_fd fd = open_source(&source);
	if (!fd) {
		CLK_TRACE("open err: %s.\n", std::strerror(errno));
		return -1;
	}
	if (::ftruncate(fd.get(), 0) != 0) {
		CLK_TRACE("ftruncate err: %s.\n", std::strerror(errno));
		return -1;
	}
	if (::lseek(fd.get(), 0, SEEK_SET) != 0) {
		CLK_TRACE("lseek err: %s.\n", std::strerror(errno));
		return -1;
	}
	/* Unbuffered, so the installer reads the text whole. */
	if (::write(fd.get(), buf, std::strlen(buf)) < 0) {
		CLK_TRACE("write err: %s.\n", std::strerror(errno));
		return -1;
	}

	/* The installer command: fixed paths only, no caller text. */
	if (std::snprintf(buf, sizeof buf, "%s %s", zk::paths::clock_installer, source) < 0) {
		CLK_TRACE("clock.sh err: %s.\n", std::strerror(errno));
		return -1;
	}

	/* 4. */
	if (begin_change() != 0) {
		CLK_TRACE("journal err: %s.\n", std::strerror(errno));
		return -1;
	}

	/* 5. */
	CLK_TRACE("before set_summer_cfgfile name:%s, sign:%c, hour:%d, min:%d\r\n", ZONE_ARGS);
	if (set_summer_cfgfile(zone) != 0) {
		(void)roll_back();
		return -1;
	}
	probe(change_step::before_installer);

	/* 6. */
	CLK_TRACE("after set_summer_cfgfile name:%s, sign:%c, hour:%d, min:%d\r\n", ZONE_ARGS);
	{
		zk::command installer;
		/* Not recorded, not run: the destructor keeps the gate shut. */
		int rc = installer.start(buf);
		if (rc == 0)
			rc = journal_installer(installer.pid());
		if (rc == 0)
			rc = installer.run(command_timeout_ms.load());
		if (rc != 0) {
			CLK_TRACE("system %s err: %s.\n", buf, std::strerror(errno));
			(void)roll_back();
			return -1;
		}
	}
	probe(change_step::after_installer);

	/* 7. */
	CLK_TRACE("before check_tz_file name:%s, sign:%c, hour:%d, min:%d\r\n", ZONE_ARGS);
	if (check_tz_file(zone) != 0) {
		CLK_TRACE("check timezone file fail: %s.\n", std::strerror(errno));
		(void)roll_back();
		return -1;
	}
	probe(change_step::after_check);

	/* 8. */
	commit_change();
	return 0;
}
