# SPDX-License-Identifier: MIT
# Cross toolchain for the second big-endian family: 64-bit big-endian MIPS
# Linux (n64 ABI, glibc), with Debian's cross compiler and the user-mode
# emulator.
#
# Packages (Debian 12): g++-mips64-linux-gnuabi64 (brings the binutils),
# qemu-user.
#
#   cmake -S . -B build/cross-mips64 -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mips64-linux-gnuabi64.cmake
#
# The emulator is named as for PowerPC: qemu-run.sh with the sysroot, so
# that the programs a test executes itself run under it too.

set(CMAKE_SYSTEM_PROCESSOR mips64)
set(_zk_triple mips64-linux-gnuabi64)
set(_zk_qemu_names qemu-mips64 qemu-mips64-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
