# SPDX-License-Identifier: MIT
# Debian packages of the install components, made by CPack's DEB generator
# from the same tree that `cmake --install` installs from:
#
#   component  package          holds
#   lib        libzk-sys1       libzk-sys.so.1 and libzk-sys.so.1.MINOR.0
#   dev        libzk-sys-dev    the libzk-sys.so link, headers, pkg-config
#                               file and CMake package
#   tools      zksys-tools      zksys and zksys-demo
#   standins   zksys-standins   libcpurule.so, clock.sh and sysmond for a
#                               development machine
#
# scripts/package.sh configures a tree for them (prefix /usr, so that the
# libraries go to the multiarch directory, and Debian's hardening flags),
# builds it and runs `cpack -G DEB`. Each package also carries its copyright
# file, changelog and lintian overrides below /usr/share, which no
# `cmake --install` puts in place.

set(ZKSYS_DEB_MAINTAINER "libzk-sys maintainers <maintainers@libzk-sys.org>"
  CACHE STRING "Maintainer field of the Debian packages")

set(_zk_debs lib libzk-sys1 dev libzk-sys-dev tools zksys-tools standins zksys-standins)
set(_zk_deb_src ${PROJECT_SOURCE_DIR}/cmake/debian)
set(_zk_deb_doc ${CMAKE_BINARY_DIR}/debian)
# The Debian changelog is made from CHANGELOG.md, whose newest section must
# be the version project() sets.
set(_zk_changes ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_zk_changes})
file(STRINGS ${_zk_changes} _zk_newest REGEX "^## \\[" LIMIT_COUNT 1)
if(NOT _zk_newest MATCHES "^## \\[${PROJECT_VERSION}\\] - ")
  message(FATAL_ERROR "CHANGELOG.md's newest section is '${_zk_newest}', not version ${PROJECT_VERSION}")
endif()
file(MAKE_DIRECTORY ${_zk_deb_doc})
execute_process(COMMAND awk -v source=libzk-sys -v "maintainer=${ZKSYS_DEB_MAINTAINER}"
    -f ${_zk_deb_src}/changelog.awk ${_zk_changes}
  OUTPUT_FILE ${_zk_deb_doc}/changelog RESULT_VARIABLE _zk_cl)
if(NOT _zk_cl EQUAL 0)
  message(FATAL_ERROR "the Debian changelog could not be made from CHANGELOG.md")
endif()
# The copyright file in Debian's machine-readable form, made from LICENSE so
# that the licence text has one source: its copyright line, and its
# permission notice as the License paragraph's body (blank lines as " .").
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE _zk_text)
if(NOT _zk_text MATCHES "^MIT License\n\nCopyright \\(c\\) ([^\n]*)\n\n")
  message(FATAL_ERROR "LICENSE does not begin with the MIT licence's title and copyright line")
endif()
set(_zk_holder "${CMAKE_MATCH_1}")
string(LENGTH "${CMAKE_MATCH_0}" _zk_head)
string(SUBSTRING "${_zk_text}" ${_zk_head} -1 _zk_text)
string(REGEX REPLACE "\n+$" "" _zk_text "${_zk_text}")
string(REPLACE "\n\n" "\n.\n" _zk_text "${_zk_text}")
string(REPLACE "\n" "\n " _zk_text "${_zk_text}")
file(WRITE ${_zk_deb_doc}/copyright
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: libzk-sys\n"
  "Upstream-Contact: ${ZKSYS_DEB_MAINTAINER}\n"
  "\n"
  "Files: *\n"
  "Copyright: ${_zk_holder}\n"
  "License: MIT\n"
  " ${_zk_text}\n")

# Debian wants the changelog compressed with gzip -9 and without a time
# stamp or name in the header (-n), so that the package is reproducible.
execute_process(COMMAND gzip -9nf ${_zk_deb_doc}/changelog RESULT_VARIABLE _zk_gz)
if(NOT _zk_gz EQUAL 0)
  message(FATAL_ERROR "gzip of the Debian changelog failed")
endif()
# The copyright file, changelog and lintian overrides go into the packages
# alone: CPack copies them into each package's staging folder after the
# components are installed there (cmake/debian/add-files.cmake).
set(CPACK_PRE_BUILD_SCRIPTS ${_zk_deb_src}/add-files.cmake)
set(CPACK_ZKSYS_DEB_SRC ${_zk_deb_src})
set(CPACK_ZKSYS_DEB_DOC ${_zk_deb_doc})
set(CPACK_ZKSYS_DATAROOTDIR ${CMAKE_INSTALL_DATAROOTDIR})
set(CPACK_ZKSYS_PACKAGES ${_zk_debs})
while(_zk_debs)
  list(POP_FRONT _zk_debs _comp _pkg)
  string(TOUPPER ${_comp} _COMP)
  set(CPACK_DEBIAN_${_COMP}_PACKAGE_NAME ${_pkg})
endwhile()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME libzk-sys)
set(CPACK_PACKAGE_VENDOR "libzk-sys developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${ZKSYS_DEB_MAINTAINER})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The packages' ELF files are stripped, and their debug information goes
# into a -dbgsym package beside each package that holds them, as Debian's
# own builds do (/usr/lib/debug/.build-id/XX/REST.debug, which a debugger
# finds through the build id). CPack splits and strips them itself, so it
# must get them unstripped: no CPACK_STRIP_FILES.
set(CPACK_STRIP_FILES OFF)
foreach(_comp LIB TOOLS STANDINS)
  set(CPACK_DEBIAN_${_comp}_DEBUGINFO_PACKAGE ON)
endforeach()

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL lib dev)
if(ZKSYS_STANDINS)
  list(APPEND CPACK_COMPONENTS_ALL standins)
endif()
if(ZKSYS_BUILD_TOOLS)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ZKSYS_DEB_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SOURCE libzk-sys)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Run-time dependencies from the ELF files (libc6 for the library), and a
# shlibs file in libzk-sys1 so that packages built against it depend on
# libzk-sys1 of at least this version.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/zk_utils/libzk-sys)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(_zk_same "libzk-sys1 (= ${PROJECT_VERSION})")

# The symbols file: every name of the version script, each since the
# version its node names (ZKSYS_1.0 -> 1.0.0, ZKSYS_1.1 -> 1.1.0).
file(STRINGS ${PROJECT_SOURCE_DIR}/zk_utils/libzk-sys/libzk-sys.map _zk_map)
set(_zk_symbols "libzk-sys.so.${PROJECT_VERSION_MAJOR} libzk-sys1 #MINVER#\n"
  "* Build-Depends-Package: libzk-sys-dev\n")
foreach(_line IN LISTS _zk_map)
  if(_line MATCHES "^([A-Z][A-Z0-9_.]*) *{")
    set(_zk_node ${CMAKE_MATCH_1})
    if(NOT _zk_node MATCHES "^ZKSYS_([0-9]+)\\.([0-9]+)$")
      message(FATAL_ERROR "version node ${_zk_node} does not name a version")
    endif()
    set(_zk_since "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.0")
    string(APPEND _zk_symbols " ${_zk_node}@${_zk_node} ${_zk_since}\n")
  elseif(_line MATCHES "^[ \t]*([a-z_][a-z0-9_]*);")
    string(APPEND _zk_symbols " ${CMAKE_MATCH_1}@${_zk_node} ${_zk_since}\n")
  endif()
endforeach()
string(REPLACE ";" "" _zk_symbols "${_zk_symbols}")
file(WRITE ${_zk_deb_doc}/symbols "${_zk_symbols}")

# Shared libraries below /usr/lib get the ldconfig trigger. Without a
# postinst and postrm in the list CPack would write both, each calling
# ldconfig itself; naming them stops that, and CPack skips the named files
# as they do not exist.
set(_zk_no_scripts ${_zk_deb_doc}/no-scripts/postinst ${_zk_deb_doc}/no-scripts/postrm)

set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${_zk_deb_src}/triggers ${_zk_deb_doc}/symbols
  ${_zk_no_scripts})
set(CPACK_DEBIAN_LIB_PACKAGE_SUGGESTS zksys-standins)
set(CPACK_DEBIAN_LIB_DESCRIPTION "CPU monitor, sysmon client and clock management for the device control plane
libzk-sys gives the programs of a network device's control plane an
in-process CPU monitor with rolling 5 s, 1, 5 and 15 minute histories of
the system cores, a process and its threads; a client for the device's
sysmon daemon; and time-zone and clock management.
.
On the device, the core-partition library libcpurule.so, the sysmon daemon
and the zone installer /usr/bin/clock.sh are the device's own; on a
development machine, the package zksys-standins provides them.")

set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS ${_zk_same})
set(CPACK_DEBIAN_DEV_DESCRIPTION "CPU monitor, sysmon client and clock management - development files
libzk-sys gives the programs of a network device's control plane a CPU
monitor, a client for the sysmon daemon and time-zone and clock management.
.
This package holds the C headers, the libzk-sys.so link, the pkg-config
file libzk-sys.pc and the CMake package zksys (target zksys::zk-sys).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS ${_zk_same})
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "command-line view of libzk-sys: CPU monitor, sysmon daemon, zone and clock
zksys shows what libzk-sys sees: a top-like table of a process's threads,
the system cores' busy share, the sysmon daemon's figures and settings, and
the time zone and clock, which it can also set. zksys-demo is a small host
of the CPU monitor with threads of known load.")

set(CPACK_DEBIAN_STANDINS_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_STANDINS_PACKAGE_CONTROL_EXTRA ${_zk_deb_src}/triggers ${_zk_no_scripts})
set(CPACK_DEBIAN_STANDINS_PACKAGE_DEPENDS ${_zk_same})
set(CPACK_DEBIAN_STANDINS_DESCRIPTION "development stand-ins for what libzk-sys uses on the device
On the device, libzk-sys relies on three things outside it: the
core-partition library libcpurule.so, the sysmon daemon and the zone
installer /usr/bin/clock.sh. This package provides small stand-ins for them
(libcpurule.so, sysmond and clock.sh) so that programs using libzk-sys run
on a development machine.
.
Do not install it on a device: its /usr/bin/clock.sh and libcpurule.so take
the place of the device's own.")

include(CPack)
