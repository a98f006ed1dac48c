/* SPDX-License-Identifier: MIT */
/*
 * fault_alloc.h - the allocator of the allocation-failure tests. The test
 * binary defines malloc, calloc, realloc, free and the aligned forms itself
 * (fault_alloc.cpp), so every heap block of the process - the library's,
 * and the C runtime's on its behalf (dlopen, pthread_create, fopen, glob) -
 * goes through them.
 *
 *   arm(n)    the n-th allocation made by the calling thread from now on
 *             fails with ENOMEM; later ones succeed again
 *   disarm()  no more failures on this thread
 *   injected  whether the armed failure has happened yet
 *   live      blocks allocated and not yet freed, all threads together
 *
 * Only the arming thread fails, so a sampling thread that runs beside the
 * test cannot take the failure meant for the call under test.
 */
#ifndef ZK_TEST_FAULT_ALLOC_H
#define ZK_TEST_FAULT_ALLOC_H

namespace zkfault {

void arm(long n);
void disarm();
bool injected();
long live();

} // namespace zkfault

#endif /* ZK_TEST_FAULT_ALLOC_H */
