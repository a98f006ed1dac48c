// SPDX-License-Identifier: MIT
/*
 * zk_sys_clock_install.cpp - a zone installed: the source text handed to
 * the installer in the scratch file, the installer run, and the check that
 * the installed file describes the zone asked for.
 *
 *   1. Whether the installed file has a rule: installed_rule().
 *   2. check_tz_file(), against the installed file's footer
 *      (zk_sys_clock_zone.cpp reads it).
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

} // namespace

/* ---- 1. the rule of the installed file ----------------------------------- */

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
