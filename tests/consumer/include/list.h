/* SPDX-License-Identifier: MIT */
/* The consumer's own list.h, with the kernel-style name many firmware trees
 * have: a build that includes <list.h> must get this one, never the
 * library's. */
#ifndef CONSUMER_OWN_LIST_H
#define CONSUMER_OWN_LIST_H
#define CONSUMER_LIST_IS_OURS 1
#endif
