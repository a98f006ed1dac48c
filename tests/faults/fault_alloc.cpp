// SPDX-License-Identifier: MIT
/*
 * fault_alloc.cpp - malloc and its family for the allocation-failure
 * tests: each forwards to the C runtime's own allocator and counts the
 * blocks; the armed call fails instead (see fault_alloc.h).
 */
#include "fault_alloc.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <malloc.h>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *p, size_t size);
void __libc_free(void *p);
void *__libc_memalign(size_t align, size_t size);
}

namespace {

std::atomic<long> g_live{0};
/* Plain thread-local words of the executable: reading them allocates
 * nothing, so the allocator may use them from its first call on. */
thread_local long t_fail_at = 0;
thread_local long t_calls = 0;
thread_local bool t_injected = false;

/* True when this call is the armed one. */
bool fail_now()
{
	if (t_fail_at == 0 || ++t_calls != t_fail_at)
		return false;
	t_injected = true;
	errno = ENOMEM;
	return true;
}

void *counted(void *p)
{
	if (p)
		g_live.fetch_add(1, std::memory_order_relaxed);
	return p;
}

} // namespace

namespace zkfault {

void arm(long n)
{
	t_calls = 0;
	t_injected = false;
	t_fail_at = n;
}

void disarm() { t_fail_at = 0; }
bool injected() { return t_injected; }
long live() { return g_live.load(std::memory_order_relaxed); }

} // namespace zkfault

extern "C" {

void *malloc(size_t size) noexcept
{
	return fail_now() ? nullptr : counted(__libc_malloc(size));
}

void *calloc(size_t n, size_t size) noexcept
{
	return fail_now() ? nullptr : counted(__libc_calloc(n, size));
}

void *realloc(void *p, size_t size) noexcept
{
	if (!p)
		return malloc(size);
	if (size == 0) {
		free(p);
		return nullptr;
	}
	/* A failed realloc keeps the old block; a moved one is still one. */
	return fail_now() ? nullptr : __libc_realloc(p, size);
}

void free(void *p) noexcept
{
	if (!p)
		return;
	g_live.fetch_sub(1, std::memory_order_relaxed);
	__libc_free(p);
}

void *memalign(size_t align, size_t size) noexcept
{
	return fail_now() ? nullptr : counted(__libc_memalign(align, size));
}

void *aligned_alloc(size_t align, size_t size) noexcept
{
	return memalign(align, size);
}

int posix_memalign(void **out, size_t align, size_t size) noexcept
{
	if (fail_now())
		return ENOMEM;
	void *p = counted(__libc_memalign(align, size));
	if (!p)
		return ENOMEM;
	*out = p;
	return 0;
}

} // extern "C"
