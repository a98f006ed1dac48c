# SPDX-License-Identifier: MIT
# Cross toolchain for the device: 64-bit big-endian PowerPC Linux (ELFv1,
# glibc), with Debian's cross compiler and the user-mode emulator.
#
# Packages (Debian 12): g++-powerpc64-linux-gnu (brings the binutils),
# qemu-user.
#
#   cmake -S . -B build/cross-ppc64 -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/powerpc64-linux-gnu.cmake
#
# The emulator line lets CTest (and gtest_discover_tests) run target binaries
# on this machine; the sysroot is given with -L so qemu finds the target's
# dynamic loader and C runtime (see qemu-run.sh and linux-cross.cmake).

set(CMAKE_SYSTEM_PROCESSOR ppc64)
set(_zk_triple powerpc64-linux-gnu)
set(_zk_qemu_names qemu-ppc64 qemu-ppc64-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
