// SPDX-License-Identifier: MIT
// Intrusive list: the shapes each operation leaves, drawn before and after.
#include <gtest/gtest.h>

#include <zk_sys/list.h>

namespace {

struct node {
	int id;
	list_head link;
};

// Collect the ids walking forward, checking every back link on the way.
std::vector<int> walk(list_head *head)
{
	std::vector<int> ids;
	for (list_head *p = head->next; p != head; p = p->next) {
		EXPECT_EQ(p->next->prev, p);
		ids.push_back(list_entry(p, node, link)->id);
	}
	EXPECT_EQ(head->next->prev, head);
	return ids;
}

TEST(List, AddTailOntoEmptyAndDeleteOnly)
{
	list_head head;
	node a{1, {}};

	INIT_LIST_HEAD(&head);
	EXPECT_TRUE(list_empty(&head));

	/* before: [head]   after: [head] -> a */
	list_add_tail(&a.link, &head);
	EXPECT_EQ(head.next, &a.link);
	EXPECT_EQ(head.prev, &a.link);
	EXPECT_EQ(a.link.next, &head);
	EXPECT_EQ(a.link.prev, &head);

	/* before: [head] -> a   after: [head]; a poisoned */
	list_del(&a.link);
	EXPECT_EQ(head.next, &head);
	EXPECT_EQ(head.prev, &head);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(a.link.next), 0x100100u);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(a.link.prev), 0x200200u);
}

TEST(List, TailOrderAndMiddleDelete)
{
	list_head head;
	node n[4] = {{1, {}}, {2, {}}, {3, {}}, {4, {}}};

	INIT_LIST_HEAD(&head);
	for (auto &x : n)
		list_add_tail(&x.link, &head);
	/* [head] -> 1 -> 2 -> 3 -> 4 */
	EXPECT_EQ(walk(&head), (std::vector<int>{1, 2, 3, 4}));

	list_del(&n[1].link);
	/* [head] -> 1 -> 3 -> 4 */
	EXPECT_EQ(walk(&head), (std::vector<int>{1, 3, 4}));

	list_del(&n[3].link);
	/* [head] -> 1 -> 3 */
	EXPECT_EQ(walk(&head), (std::vector<int>{1, 3}));
	EXPECT_EQ(head.prev, &n[2].link);
}

TEST(List, SafeWalkRemovesEveryOtherNode)
{
	list_head head;
	node n[5] = {{1, {}}, {2, {}}, {3, {}}, {4, {}}, {5, {}}};
	list_head *pos, *tmp;

	INIT_LIST_HEAD(&head);
	for (auto &x : n)
		list_add_tail(&x.link, &head);
	/* before: [head] -> 1 -> 2 -> 3 -> 4 -> 5 */
	list_for_each_safe(pos, tmp, &head) {
		if (list_entry(pos, node, link)->id % 2)
			list_del(pos);
	}
	/* after:  [head] -> 2 -> 4 */
	EXPECT_EQ(walk(&head), (std::vector<int>{2, 4}));
}

} // namespace
