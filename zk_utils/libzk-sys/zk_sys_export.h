/* SPDX-License-Identifier: MIT */
/*
 * zk_sys_export.h - linkage of the exported libzk-sys functions.
 *
 * Every public function is declared with ZKSYS_API inside a C linkage block;
 * the library is built with hidden visibility, so these are the only names
 * the shared object exports (the version script says the same).
 */
#ifndef ZK_SYS_EXPORT_H
#define ZK_SYS_EXPORT_H

#if defined(__GNUC__)
#define ZKSYS_API __attribute__((visibility("default")))
#else
#define ZKSYS_API
#endif

#ifdef __cplusplus
#define ZKSYS_BEGIN_DECLS extern "C" {
#define ZKSYS_END_DECLS }
#else
#define ZKSYS_BEGIN_DECLS
#define ZKSYS_END_DECLS
#endif

#endif /* ZK_SYS_EXPORT_H */
