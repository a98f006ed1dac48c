/* SPDX-License-Identifier: MIT */
/*
 * sysmond_proto.h - what the stand-in sysmon daemon answers: message framing,
 * the request grammar, the settings it keeps and the permission rule for
 * changing them. No sockets here, so the tests can drive every byte.
 */
#ifndef SYSMOND_PROTO_H
#define SYSMOND_PROTO_H

#include <cstddef>
#include <sys/types.h>

namespace sysmond {

inline constexpr int hdr_len = 4;
inline constexpr int text_max = 511;
inline constexpr int msg_max = hdr_len + text_max; /* 515 */
inline constexpr int vsd_max = 64;

/* A setting in seconds, with its range. */
struct setting {
	const char *name;
	int value;
	int min, max;
};

/* The daemon's state: its settings, the VSDs it was told of, and where CPU
 * figures come from (the library's monitor; tests put in their own). */
struct state {
	setting sampletime = {"sample time", 5, 1, 3600};
	setting statwindow = {"statistics window time", 60, 5, 86400};
	setting warnresend = {"warning resend time", 300, 1, 86400};
	int vsd[vsd_max] = {};
	int vsd_count = 0;
	uid_t own_uid = 0;
	int (*cpu_rate)(int window) = nullptr; /* per-mille or -1 */
};

/* How much of a request message @buf (@n bytes so far) holds:
 * 0 not yet the whole message, > 0 the message is complete and this long,
 * -1 the header can never make a request (wrong type or length). */
int request_frame(const unsigned char *buf, size_t n);

/* A parsed request text. */
struct request {
	int cmd, num, opt, data;
};

/* Parse the request text @text (@len bytes, no NUL needed): "2#num#opt#data#",
 * "3#opt#data#" or "4#opt#data#", each integer in decimal with an optional
 * minus sign. 0, or -1 for anything else. */
int parse_request(const char *text, size_t len, request *req);

/* The answer to request text @text from a peer running as @peer_uid. */
int answer(state &st, const char *text, size_t len, uid_t peer_uid);

/* The reply message carrying @value into @out (room for msg_max bytes);
 * its length. */
size_t build_reply(int value, unsigned char *out);

/* Parse a comma-separated list of VSD numbers (each 0 ... INT_MAX) into
 * @st. 0, or -1 for a malformed list or too many numbers. */
int parse_vsd_list(state &st, const char *list);

} // namespace sysmond

#endif /* SYSMOND_PROTO_H */
