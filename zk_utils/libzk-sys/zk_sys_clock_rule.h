/* SPDX-License-Identifier: MIT */
/*
 * zk_sys_clock_rule.h - the daylight-saving file "/etc/summertime"
 * (zk_sys_clock_rule.cpp). Internal.
 */
#ifndef ZK_SYS_CLOCK_RULE_H
#define ZK_SYS_CLOCK_RULE_H

#include <cstddef>

#include "zk_sys_clock_state.h"

namespace zk::clock {

/* Write "/etc/summertime" (its target, where it is a link) from the rule
 * fields, replacing the file whole. 0 or -errno. */
int create_summerinfo(clock_zone_t *zone);

/* Remove "/etc/summertime" (its target, where it is a link; the link
 * stays). A change sets it @aside instead, beside itself, for its journal
 * to put back or drop. 0 when there is none afterwards, else -errno. */
int remove_summerinfo(bool aside);

/* The rule fields of @zone from the content of "/etc/summertime" in @buf
 * (@len bytes, not NUL-terminated), as zksys_get_summerinfo() reads the file
 * (which reads at most summer_read_max bytes of it): the eleven words in
 * file order, any blank between them; a field not given keeps its content.
 * 0; -ENODATA for nothing but blanks; -EOVERFLOW, with the record
 * untouched, for a word longer than its field or a number beyond an int. */
inline constexpr int summer_read_max = 4096;
int parse_summerinfo(const char *buf, size_t len, clock_zone_t *zone);

/* Bring "/etc/summertime" in line with zone->dst. 0, -1 or -errno. */
int set_summer_cfgfile(clock_zone_t *zone);

} // namespace zk::clock

#endif /* ZK_SYS_CLOCK_RULE_H */
