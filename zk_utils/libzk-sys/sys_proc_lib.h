/* SPDX-License-Identifier: MIT */
/*
 * sys_proc_lib.h - internals of the sysmon daemon client that the unit tests
 * drive. None of these is exported: the library is built with hidden
 * visibility and the version script keeps them local.
 */
#ifndef SYS_PROC_LIB_H
#define SYS_PROC_LIB_H

#include <linux/types.h>
#include <sys/types.h>

/* Limits of one message (the header, then the text without NUL). */
inline constexpr int sysmon_hdr_len = 4;
inline constexpr int sysmon_text_max = 511;     /* longest text either way */
inline constexpr int sysmon_buf_len = 516;      /* request and receive buffers */
inline constexpr int sysmon_reply_wait_ms = 3000;
inline constexpr int sysmon_sock_timeout_s = 30;

/* Send the NUL-terminated request @buf on connection @conn_num and copy the
 * reply text, NUL-terminated, into @str (room for 512 bytes). 0 or -1; once
 * the request went out @str holds at least "". */
int get_net_str(int conn_num, char *buf, char *str);

/* The reply of @n bytes received into @in, as get_net_str() checks it: its
 * text, NUL-terminated, into @str (room for 512 bytes) and 0 when the
 * message is a reply (type 2) whose length holds the header, lies within the
 * @n bytes and carries at most 511 text bytes; -1 when @n is shorter than
 * the header, -2 for any other refused message (@str then untouched). */
int sys_check_reply(const unsigned char *in, int n, char *str);

/* Wait up to @maxtime ms (truncated) for @epoll_events on @fd: 1 ready,
 * 0 time-out, -1 when the epoll instance or the wait fails. */
int sys_select_fd(int fd, __u32 epoll_events, double maxtime);

/* One exchange for command @cmd (2 get, 3 set, 4 change notice): the integer
 * the reply begins with, or -1. */
int sys_get_var(int conn_num, int cmd, int num, int opt, int data);

/* True when a daemon running as @peer_uid may answer a client whose
 * effective user is @self_euid: the daemon's account @daemon_uid, or the
 * client's own user. Anyone can bind the socket paths in /tmp, so any other
 * peer is an impostor. */
bool sys_peer_trusted(uid_t peer_uid, uid_t self_euid, uid_t daemon_uid);

/* The daemon's account that the build set (ZKSYS_SYSMON_UID, root unless
 * set otherwise), the one every exchange believes. */
uid_t sys_daemon_uid(void);

/* Who listens on connection @conn_num: connects, sends nothing, and gives
 * the listener's uid in @uid. 0, or -1 when nothing takes the connection.
 * For a program that wants to tell a refused daemon from a missing one. */
int sys_daemon_peer(int conn_num, uid_t *uid);

/* The leading decimal integer of a reply text into @out: leading white
 * space, an optional sign, digits; the rest is ignored. -1 when the text
 * does not begin with an integer that fits an int. */
int sys_parse_reply(const char *text, int *out);

#endif /* SYS_PROC_LIB_H */
