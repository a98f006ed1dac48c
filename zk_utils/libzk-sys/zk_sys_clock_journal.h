/* SPDX-License-Identifier: MIT */
/*
 * zk_sys_clock_journal.h - the zone lock and the rollback journal of a zone
 * change (internal; see zk_sys_clock_journal.cpp).
 *
 * A change takes the lock, calls recover_locked(), then begin_change()
 * before it touches /etc/localtime, /etc/summertime or what they link to, journal_installer()
 * once its installer is spawned and before it runs, and ends with
 * commit_change() or, on any failure, roll_back().
 */
#ifndef ZK_SYS_CLOCK_JOURNAL_H
#define ZK_SYS_CLOCK_JOURNAL_H

#include <cstddef>
#include <sys/types.h>

#include "zk_raii.h"
#include "zk_sys_clock_state.h"

namespace zk::clock {

/* Zone files are a few KiB; anything near this is not one. */
inline constexpr size_t zone_file_max = 1 << 20;

/* 0 when the library's directory under /run is there (made 0700 when
 * @create and missing) and is a directory of this account, with no access
 * for others; else -1 with errno (EPERM for a link, another kind of file or
 * another account's directory). */
int use_state_dir(bool create);

/*
 * One zone change at a time on the device: an exclusive flock() on
 * zk::paths::zone_lock, which the kernel drops when its holder dies. Held
 * from before a change's journal is written until after it is removed, so a
 * journal that anyone can lock is one whose owner is gone. Released when the
 * owner goes out of scope.
 */
class zone_lock {
public:
	/* 0 once held; -1 with errno when it could not be had within @wait_ms
	 * (ETIMEDOUT) or the file cannot be opened. */
	int take(int wait_ms);

private:
	zk::unique_fd fd_;
};

/* With the lock held: roll back a journal left by a dead host, and drop
 * copies a change left without one. 0, or -1 when a journal could not be
 * rolled back (no change may start on top of it). */
int recover_locked();

/* Copies of both zone files (and of the ends of their links) in the
 * library's directory, then the journal that names what each was. 0, or -1 with errno and nothing of it left. */
int begin_change();

/* The installer's process group, for whoever rolls the change back. 0, or
 * -1: the installer must not run then, as nobody could end it after a
 * crash. */
int journal_installer(pid_t pgid);

/* Undo the journal's change: end its installer if it still runs, put both
 * files back, drop the journal. 0, or -1 with the journal kept. */
int roll_back();

/* The change is done: the journal goes, then the copies. */
void commit_change();

/* Roll back a zone change whose owner died on the way, if there is one and
 * no change is under way; the readers of the zone files call it first. */
void recover_zone_change();

} // namespace zk::clock

#endif /* ZK_SYS_CLOCK_JOURNAL_H */
