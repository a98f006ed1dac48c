// SPDX-License-Identifier: MIT
/*
 * sysmond_proto.cpp - the stand-in daemon's answers.
 *
 *   1. Framing: when a request message is complete, or can never be.
 *   2. The request grammar: small strict parsers for "n#n#...#".
 *   3. Answers: CPU figures, the three settings, VSDs, the change notice.
 */
#include "sysmond_proto.h"

#include <climits>
#include <cstdio>
#include <cstdint>
#include <cstring>

#include "zk_sys_msg.h"

namespace sysmond {

namespace {

enum { MSG_REQUEST = 1, MSG_REPLY = 2 };
enum { CMD_GET = 2, CMD_SET = 3, CMD_NOTICE = 4 };
enum { NUM_DEVICE = 1, NUM_VSD = 2 };

/* ---- 2. grammar ---------------------------------------------------------- */

/* One decimal integer at *p (before @end), optional '-', no blanks. */
int take_int(const char **p, const char *end, int *out)
{
	const char *s = *p;
	bool neg = s < end && *s == '-';
	if (neg)
		s++;
	if (s == end || *s < '0' || *s > '9')
		return -1;
	long long v = 0;
	for (; s < end && *s >= '0' && *s <= '9'; s++) {
		v = v * 10 + (*s - '0');
		if (v > static_cast<long long>(INT_MAX) + 1)
			return -1;
	}
	if (neg)
		v = -v;
	if (v < INT_MIN || v > INT_MAX)
		return -1;
	*out = static_cast<int>(v);
	*p = s;
	return 0;
}

/* One integer and its '#'. */
int take_field(const char **p, const char *end, int *out)
{
	if (take_int(p, end, out) < 0 || *p == end || **p != '#')
		return -1;
	(*p)++;
	return 0;
}

/* ---- 3. answers ---------------------------------------------------------- */

/* A CPU figure for quantity @opt: the monitor's window for it, or -1. */
int cpu_answer(const state &st, int opt)
{
	int window;
	switch (opt) {
	case 0: /* no window named: the latest 5-second value */
	case 3:
	case 7:
		window = 0;
		break;
	case 1:
		window = 1;
		break;
	case 2:
		window = 2;
		break;
	default:
		return -1;
	}
	return st.cpu_rate ? st.cpu_rate(window) : -1;
}

setting *setting_of(state &st, int opt)
{
	switch (opt) {
	case 4:
		return &st.sampletime;
	case 5:
		return &st.statwindow;
	case 6:
		return &st.warnresend;
	default:
		return nullptr;
	}
}

bool knows_vsd(const state &st, int vsd)
{
	for (int i = 0; i < st.vsd_count; i++)
		if (st.vsd[i] == vsd)
			return true;
	return false;
}

int get_answer(state &st, const request &r)
{
	if (r.num == NUM_DEVICE) {
		if (setting *s = setting_of(st, r.opt))
			return s->value;
		/* Quantity 7 is the VSD's 5-second figure only. */
		return r.opt == 7 ? -1 : cpu_answer(st, r.opt);
	}
	if (r.num == NUM_VSD && knows_vsd(st, r.data)) {
		/* The stand-in measures no VSD of its own: each one it was told
		 * of reports the device's figure. */
		return cpu_answer(st, r.opt);
	}
	return -1;
}

int set_answer(state &st, const request &r, uid_t peer_uid)
{
	if (peer_uid != 0 && peer_uid != st.own_uid)
		return -1;
	setting *s = setting_of(st, r.opt);
	if (!s || r.data < s->min || r.data > s->max)
		return -1;
	s->value = r.data;
	return 0;
}

} // namespace

/* ---- 1. framing ---------------------------------------------------------- */

int request_frame(const unsigned char *buf, size_t n)
{
	if (n < static_cast<size_t>(hdr_len))
		return 0;
	sysmon_msg_header_t hdr;
	std::memcpy(&hdr, buf, sizeof hdr);
	if (hdr.type != MSG_REQUEST || hdr.length < hdr_len || hdr.length > msg_max)
		return -1;
	return n >= hdr.length ? hdr.length : 0;
}

int parse_request(const char *text, size_t len, request *req)
{
	const char *p = text, *end = text + len;
	request r = {};
	if (take_field(&p, end, &r.cmd) < 0)
		return -1;
	switch (r.cmd) {
	case CMD_GET:
		if (take_field(&p, end, &r.num) < 0)
			return -1;
		break;
	case CMD_SET:
	case CMD_NOTICE:
		r.num = NUM_DEVICE; /* not on the wire */
		break;
	default:
		return -1;
	}
	if (take_field(&p, end, &r.opt) < 0 || take_field(&p, end, &r.data) < 0 || p != end)
		return -1;
	*req = r;
	return 0;
}

int answer(state &st, const char *text, size_t len, uid_t peer_uid)
{
	request r;
	if (parse_request(text, len, &r) < 0)
		return -1;
	switch (r.cmd) {
	case CMD_GET:
		return get_answer(st, r);
	case CMD_SET:
		return set_answer(st, r, peer_uid);
	default:
		/* The change notice needs nothing from the stand-in. */
		return 0;
	}
}

size_t build_reply(int value, unsigned char *out)
{
	char text[16];
	int len = std::snprintf(text, sizeof text, "%d", value);
	sysmon_msg_header_t hdr;
	hdr.type = MSG_REPLY;
	hdr.length = static_cast<uint16_t>(hdr_len + len);
	std::memcpy(out, &hdr, sizeof hdr);
	std::memcpy(out + hdr_len, text, static_cast<size_t>(len));
	return hdr.length;
}

int parse_vsd_list(state &st, const char *list)
{
	const char *p = list, *end = list + std::strlen(list);
	int count = 0;
	for (;;) {
		int v;
		if (p == end || *p == '-' || take_int(&p, end, &v) < 0 || count == vsd_max)
			return -1;
		st.vsd[count++] = v;
		if (p == end)
			break;
		if (*p++ != ',')
			return -1;
	}
	st.vsd_count = count;
	return 0;
}

} // namespace sysmond
