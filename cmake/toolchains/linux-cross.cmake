# SPDX-License-Identifier: MIT
# The body both cross toolchain files share: Debian's cross compiler and
# binutils for ZKSYS_CROSS_TRIPLE, the target's tree in
# /usr/ZKSYS_CROSS_TRIPLE, and the user-mode emulator run through
# qemu-run.sh. The including file sets CMAKE_SYSTEM_PROCESSOR, the default
# triple (_zk_triple) and the emulator's names (_zk_qemu_names) first.
#
# Override ZKSYS_CROSS_TRIPLE, ZKSYS_CROSS_SYSROOT or ZKSYS_CROSS_QEMU for
# another install location.

set(CMAKE_SYSTEM_NAME Linux)

if(NOT ZKSYS_CROSS_TRIPLE)
  set(ZKSYS_CROSS_TRIPLE ${_zk_triple})
endif()
if(NOT ZKSYS_CROSS_SYSROOT)
  set(ZKSYS_CROSS_SYSROOT /usr/${ZKSYS_CROSS_TRIPLE})
endif()
if(NOT ZKSYS_CROSS_QEMU)
  find_program(ZKSYS_CROSS_QEMU NAMES ${_zk_qemu_names})
endif()
# try_compile() projects re-read this file; hand the choices on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES
  ZKSYS_CROSS_TRIPLE ZKSYS_CROSS_SYSROOT ZKSYS_CROSS_QEMU)

set(CMAKE_C_COMPILER ${ZKSYS_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ZKSYS_CROSS_TRIPLE}-g++)
# Binutils of the target, for the build and for the export check.
set(CMAKE_AR ${ZKSYS_CROSS_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${ZKSYS_CROSS_TRIPLE}-ranlib CACHE FILEPATH "")
set(CMAKE_NM ${ZKSYS_CROSS_TRIPLE}-nm CACHE FILEPATH "")
set(CMAKE_READELF ${ZKSYS_CROSS_TRIPLE}-readelf CACHE FILEPATH "")
set(CMAKE_STRIP ${ZKSYS_CROSS_TRIPLE}-strip CACHE FILEPATH "")

# Headers, libraries and packages only from the target's tree; programs
# from the host. Each mode is only a default: a consumer that finds an
# installed libzk-sys in a staging prefix outside the sysroot
# (-DCMAKE_PREFIX_PATH=<staging prefix>) gives
# -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=BOTH, and for pkg-config's imported
# targets -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=BOTH (docs/building.md).
set(CMAKE_FIND_ROOT_PATH ${ZKSYS_CROSS_SYSROOT})
foreach(_zk_mode PROGRAM:NEVER LIBRARY:ONLY INCLUDE:ONLY PACKAGE:ONLY)
  string(REPLACE ":" ";" _zk_mode "${_zk_mode}")
  list(GET _zk_mode 0 _zk_kind)
  list(GET _zk_mode 1 _zk_default)
  if(NOT DEFINED CMAKE_FIND_ROOT_PATH_MODE_${_zk_kind})
    set(CMAKE_FIND_ROOT_PATH_MODE_${_zk_kind} ${_zk_default})
  endif()
endforeach()

if(ZKSYS_CROSS_QEMU)
  # qemu-run.sh execs "qemu -L sysroot PROGRAM ..."; inside the test sandbox
  # it also lets the programs a test executes itself run under the emulator.
  set(CMAKE_CROSSCOMPILING_EMULATOR
    ${CMAKE_CURRENT_LIST_DIR}/qemu-run.sh ${ZKSYS_CROSS_QEMU} ${ZKSYS_CROSS_SYSROOT})
endif()
