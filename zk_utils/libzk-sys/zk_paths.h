/* SPDX-License-Identifier: MIT */
/*
 * zk_paths.h - every fixed path of the device that libzk-sys touches.
 *
 * Nothing else in the library spells a path. Tests never redirect these:
 * they run inside a private user and mount namespace in which /etc, /tmp,
 * /var/run and /usr/bin/clock.sh belong to the test (tests/sandbox).
 */
#ifndef ZK_PATHS_H
#define ZK_PATHS_H

namespace zk::paths {

/* Kernel process information. */
inline constexpr char proc_stat[] = "/proc/stat";
inline constexpr char proc_uptime[] = "/proc/uptime";
inline constexpr char proc_pid_max[] = "/proc/sys/kernel/pid_max";
/* The id the kernel handed out last in the reader's pid namespace. */
inline constexpr char proc_ns_last_pid[] = "/proc/sys/kernel/ns_last_pid";
/* The machine's task count, its fourth field's second number. */
inline constexpr char proc_loadavg[] = "/proc/loadavg";
inline constexpr char proc_self[] = "/proc/self";
inline constexpr char proc_self_fd[] = "/proc/self/fd";
inline constexpr char proc_pid_dir_fmt[] = "/proc/%d";
inline constexpr char proc_pid_stat_fmt[] = "/proc/%d/stat";
inline constexpr char proc_task_glob_fmt[] = "/proc/%d/task/[0-9]*";
inline constexpr char proc_task_dir_fmt[] = "/proc/%d/task";
/* A thread's schedstat, whole and relative to its task directory. */
inline constexpr char proc_task_schedstat_fmt[] = "/proc/%u/task/%u/schedstat";
inline constexpr char task_schedstat_rel_fmt[] = "%u/schedstat";
/* A thread's name, relative to its task directory. */
inline constexpr char task_comm_rel_fmt[] = "%u/comm";
/* The pid namespace of the calling process: "pid:[<number>]". */
inline constexpr char proc_self_pid_ns[] = "/proc/self/ns/pid";

/* The core-partition library, found by the dynamic loader. */
inline constexpr char cpurule_lib[] = "libcpurule.so";
inline constexpr char cpurule_sym[] = "get_cores_partition";

/* Trace marker files: a category traces while its file is readable. */
inline constexpr char marker_cpu_lib[] = "/etc/.zksys_cpu_lib_dbg";
inline constexpr char marker_cpu_psnum[] = "/etc/.zksys_cpu_psnum_dbg";
inline constexpr char marker_query[] = "/etc/.zksys_query_cpurate_dbg";
inline constexpr char marker_query_err[] = "/etc/.zksys_query_cpurate_err_dbg";
inline constexpr char marker_clock[] = "/etc/.zksys_clock_dbg";

/* The sysmon daemon's sockets, by connection number. */
inline constexpr char sysmon_sock_fmt[] = "/tmp/.sysmon%d.proc.sock";

/* Clock and time zone. */
inline constexpr char summertime[] = "/etc/summertime";
/* The new daylight-saving file beside it, renamed over it once on disk
 * (beside the link's target, where the file is a link). */
inline constexpr char summertime_tmp[] = "/etc/summertime.tmp";
inline constexpr char tz_scratch[] = "/tmp/zksys.tzfile.tmp";
inline constexpr char clock_installer[] = "/usr/bin/clock.sh";
inline constexpr char localtime[] = "/etc/localtime";
/* The library's own directory for what a zone change keeps on the way (the
 * lock, the journal, the copies): made 0700, used only while it is a
 * directory of the caller's own. */
inline constexpr char zone_state_dir[] = "/run/zksys-zone";
/* The installer's source file when the scratch file's fixed name is taken
 * by something that is not the library's own. */
inline constexpr char tz_private[] = "/run/zksys-zone/zone.src";
/* One zone change at a time across all processes: the holder of an
 * exclusive flock() on this file. */
inline constexpr char zone_lock[] = "/run/zksys-zone/lock";
/* A change in progress: what to undo if its owner dies on the way. Its
 * owner holds zone_lock, so a journal nobody holds the lock for is hot. */
inline constexpr char zone_journal[] = "/run/zksys-zone/journal";
/* Copies of the files a change may write, as they were before it, by their
 * number in the journal. */
inline constexpr char zone_copy_fmt[] = "/run/zksys-zone/copy%d";
inline constexpr char notify_dir[] = "/var/run/zk-sysmon";
/* The shell that runs the fixed command lines above, and the only PATH
 * their commands get. */
inline constexpr char shell[] = "/bin/sh";
inline constexpr char command_path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

/* Seconds the installer (and every other command of the library) may run
 * before it and its process group are killed. */
inline constexpr int installer_timeout_s = 60;

/* The stand-in sysmon daemon: its single-instance lock, held for its life,
 * where only the daemon's own account can create it: root's in /var/run
 * itself, another user's in the notification directory made for it. */
inline constexpr char sysmond_lock[] = "/var/run/zk-sysmon/sysmond.lock";
inline constexpr char sysmond_root_lock[] = "/var/run/zk-sysmond.lock";

} // namespace zk::paths

#endif /* ZK_PATHS_H */
