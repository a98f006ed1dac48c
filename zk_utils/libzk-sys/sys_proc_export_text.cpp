// SPDX-License-Identifier: MIT
/*
 * sys_proc_export_text.cpp - the metrics file's text: output that goes to a
 * descriptor in chunks or grows on the heap, and thread and process names
 * made into label values that are escaped and valid UTF-8.
 */
#include "sys_proc_export.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

void text_append(text_out_t *out, const char *s, size_t n)
{
	while (n > 0 && !out->failed) {
		if (out->len == out->cap) {
			if (out->fd >= 0) {
				if (text_flush(out) != 0)
					return;
			} else {
				size_t cap = out->cap ? out->cap * 2 : 4096;
				char *p = static_cast<char *>(std::realloc(out->buf, cap));
				if (!p) {
					out->failed = 1;
					out->err = ENOMEM;
					return;
				}
				out->buf = p;
				out->cap = cap;
			}
		}
		size_t k = std::min(n, out->cap - out->len);
		std::memcpy(out->buf + out->len, s, k);
		out->len += k;
		s += k;
		n -= k;
	}
}

int text_flush(text_out_t *out)
{
	size_t done = 0;
	while (!out->failed && done < out->len) {
		ssize_t w = ::write(out->fd, out->buf + done, out->len - done);
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0) {
			out->failed = 1;
			out->err = w < 0 ? errno : EIO;
			break;
		}
		done += static_cast<size_t>(w);
	}
	out->len = 0;
	return out->failed ? -1 : 0;
}

void text_release(text_out_t *out)
{
	if (out->fd < 0)
		std::free(out->buf);
	out->buf = nullptr;
	out->len = out->cap = 0;
}

namespace {

/* Length of the valid UTF-8 sequence at @s (@n bytes left), or 0. */
size_t utf8_seq(const unsigned char *s, size_t n)
{
	unsigned char c = s[0];
	size_t len;
	unsigned char lo = 0x80, hi = 0xbf; /* range of the second byte */
	if (c < 0x80)
		return 1;
	if (c >= 0xc2 && c <= 0xdf)
		len = 2;
	else if (c >= 0xe0 && c <= 0xef) {
		len = 3;
		if (c == 0xe0)
			lo = 0xa0; /* no overlong forms */
		if (c == 0xed)
			hi = 0x9f; /* no surrogates */
	} else if (c >= 0xf0 && c <= 0xf4) {
		len = 4;
		if (c == 0xf0)
			lo = 0x90;
		if (c == 0xf4)
			hi = 0x8f; /* nothing above U+10FFFF */
	} else {
		return 0;
	}
	if (n < len || s[1] < lo || s[1] > hi)
		return 0;
	for (size_t i = 2; i < len; i++)
		if ((s[i] & 0xc0) != 0x80)
			return 0;
	return len;
}

} // namespace

size_t export_label_value(char *dst, size_t cap, const char *s, size_t n)
{
	static const char replacement[] = "\xef\xbf\xbd"; /* U+FFFD */
	const auto *u = reinterpret_cast<const unsigned char *>(s);
	size_t o = 0;

	if (cap == 0)
		return 0;
	for (size_t i = 0; i < n;) {
		char esc[4];
		const char *piece;
		size_t k;
		size_t seq = utf8_seq(u + i, n - i);
		if (seq == 0) {
			piece = replacement;
			k = 3;
			seq = 1;
		} else if (u[i] == '\\' || u[i] == '"' || u[i] == '\n') {
			esc[0] = '\\';
			esc[1] = u[i] == '\n' ? 'n' : static_cast<char>(u[i]);
			piece = esc;
			k = 2;
		} else {
			piece = s + i;
			k = seq;
		}
		if (o + k >= cap)
			break;
		std::memcpy(dst + o, piece, k);
		o += k;
		i += seq;
	}
	dst[o] = '\0';
	return o;
}
