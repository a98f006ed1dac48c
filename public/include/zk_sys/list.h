/* SPDX-License-Identifier: MIT */
/*
 * zk_sys/list.h - intrusive doubly linked list.
 *
 * A list is a head node; an empty head points to itself both ways. Elements
 * embed a struct list_head and are found again with list_entry(). Removed
 * nodes are poisoned so that a stale use faults instead of corrupting a list.
 * Usable from C11 and C++.
 */
#ifndef ZK_SYS_LIST_H
#define ZK_SYS_LIST_H

#include <stddef.h>
#include <stdint.h>

typedef struct list_head {
	struct list_head *next, *prev;
} list_head;

#define LIST_POISON1 ((struct list_head *)(uintptr_t)0x100100)
#define LIST_POISON2 ((struct list_head *)(uintptr_t)0x200200)

#define LIST_HEAD_INIT(name) { &(name), &(name) }

/* INIT_LIST_HEAD - make @list an empty list: both links point at @list. */
static inline void INIT_LIST_HEAD(struct list_head *list)
{
	list->next = list;
	list->prev = list;
}

/* __list_add - link @new between the adjacent nodes @prev and @next. */
static inline void __list_add(struct list_head *new_, struct list_head *prev,
			      struct list_head *next)
{
	next->prev = new_;
	new_->next = next;
	new_->prev = prev;
	prev->next = new_;
}

/* list_add_tail - append @new to the list @head: @new becomes its last node. */
static inline void list_add_tail(struct list_head *new_, struct list_head *head)
{
	__list_add(new_, head->prev, head);
}

/* __list_del - join @prev and @next, dropping whatever lay between them. */
static inline void __list_del(struct list_head *prev, struct list_head *next)
{
	next->prev = prev;
	prev->next = next;
}

/* list_del - unlink @entry from its list and poison its links; @entry is not
 * a list afterwards. */
static inline void list_del(struct list_head *entry)
{
	__list_del(entry->prev, entry->next);
	/* Poison values are addresses nothing maps: a stale use faults. */
	entry->next = LIST_POISON1; /* NOLINT(performance-no-int-to-ptr) */
	entry->prev = LIST_POISON2; /* NOLINT(performance-no-int-to-ptr) */
}

/* list_empty - non-zero when @head has no elements. */
static inline int list_empty(const struct list_head *head)
{
	return head->next == head;
}

/* list_entry - the record of type @type whose member @member is @ptr. */
#define list_entry(ptr, type, member) \
	((type *)(void *)((char *)(ptr) - offsetof(type, member)))

/* list_for_each_safe - walk @head with @pos; @n holds the successor, so the
 * body may remove @pos. */
#define list_for_each_safe(pos, n, head) \
	for ((pos) = (head)->next, (n) = (pos)->next; (pos) != (head); \
	     (pos) = (n), (n) = (pos)->next)

#endif /* ZK_SYS_LIST_H */
