# SPDX-License-Identifier: MIT
# Manual pages. The library's functions have pages in section 3 (below).
# zksys, zksys-demo and sysmond describe themselves in their
# --help, so their pages are made from it by help2man and cannot drift from
# the programs; clock.sh's page is written by hand beside the script. Pages
# are compressed with gzip -9n, as Debian wants them, and installed with the
# program's component. A cross build cannot run the programs it builds and
# makes no pages of them.
set(_zk_man ${CMAKE_BINARY_DIR}/man)

# Section 3: every exported function has a page, made from the one source
# man/api.txt by cmake/man3.awk (a function shares its family's page through
# a ".so" page of its own name), and the library's overview page
# libzk-sys(3), installed with the dev component. Made at
# configure time, with a check that the pages name exactly the exports.
set(_zk_api ${PROJECT_SOURCE_DIR}/man/api.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${_zk_api} ${PROJECT_SOURCE_DIR}/cmake/man3.awk)
file(STRINGS ${_zk_api} _zk_api_names REGEX "^@names ")
string(REGEX REPLACE "@names " "" _zk_api_names "${_zk_api_names}")
string(REPLACE " " ";" _zk_api_names "${_zk_api_names}")
# The exported names: "    name;" lines of the version script (";" made
# "@" first, as CMake reads ";" as a list separator).
file(READ ${PROJECT_SOURCE_DIR}/zk_utils/libzk-sys/libzk-sys.map _zk_map)
string(REPLACE ";" "@" _zk_map "${_zk_map}")
string(REGEX MATCHALL "\n[ \t]+[a-z_][a-z0-9_]*@" _zk_map_list "${_zk_map}")
string(REGEX REPLACE "[\n \t@]" "" _zk_map_list "${_zk_map_list}")
list(SORT _zk_api_names)
list(SORT _zk_map_list)
if(NOT _zk_api_names STREQUAL _zk_map_list)
  message(FATAL_ERROR "man/api.txt's pages name '${_zk_api_names}', the library exports '${_zk_map_list}'")
endif()
file(REMOVE_RECURSE ${_zk_man}/man3)
file(MAKE_DIRECTORY ${_zk_man}/man3)
execute_process(COMMAND awk -v out=${_zk_man}/man3 -v version=${PROJECT_VERSION}
    -f ${PROJECT_SOURCE_DIR}/cmake/man3.awk ${_zk_api}
  RESULT_VARIABLE _zk_rc)
if(NOT _zk_rc EQUAL 0)
  message(FATAL_ERROR "the section-3 pages could not be made from man/api.txt")
endif()
# The pages of no function (libzk-sys(3)), beside the functions' own.
file(STRINGS ${_zk_api} _zk_api_overviews REGEX "^@overview ")
string(REGEX REPLACE "@overview " "" _zk_api_overviews "${_zk_api_overviews}")
foreach(_n IN LISTS _zk_api_names _zk_api_overviews)
  execute_process(COMMAND gzip -9nf ${_zk_man}/man3/${_n}.3 RESULT_VARIABLE _zk_rc)
  if(NOT _zk_rc EQUAL 0)
    message(FATAL_ERROR "gzip of ${_n}.3 failed")
  endif()
  install(FILES ${_zk_man}/man3/${_n}.3.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT dev)
endforeach()

if(CMAKE_CROSSCOMPILING)
  return()
endif()
find_program(ZKSYS_HELP2MAN help2man)

# zksys_manpage(FILE SECTION COMPONENT COMMAND... ) - FILE.SECTION.gz made
# by COMMAND, installed into man<SECTION>.
function(zksys_manpage file section comp)
  set(_out ${_zk_man}/${file}.${section})
  add_custom_command(OUTPUT ${_out}.gz
    ${ARGN}
    COMMAND gzip -9nf ${_out}
    VERBATIM)
  add_custom_target(man_${file} ALL DEPENDS ${_out}.gz)
  install(FILES ${_out}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
    COMPONENT ${comp})
endfunction()

# zksys_help2man(TARGET SECTION COMPONENT NAME [INCLUDE_SCRIPT]) - the page
# of TARGET's --help, with the sections the cmake -P script INCLUDE_SCRIPT
# (given -DZKSYS=the program -DOUT=file) writes as help2man's include file.
function(zksys_help2man target section comp name)
  if(NOT TARGET ${target})
    return()
  endif()
  if(NOT ZKSYS_HELP2MAN)
    message(STATUS "help2man not found: no manual page for ${target}")
    return()
  endif()
  set(_inc_cmd)
  set(_inc_opt)
  set(_inc_dep)
  if(ARGN)
    set(_inc ${_zk_man}/${target}.h2m)
    set(_inc_cmd COMMAND ${CMAKE_COMMAND} -DZKSYS=$<TARGET_FILE:${target}> -DOUT=${_inc} -P ${ARGN})
    set(_inc_opt --include=${_inc})
    set(_inc_dep ${ARGN})
  endif()
  zksys_manpage(${target} ${section} ${comp}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_zk_man}
    ${_inc_cmd}
    COMMAND ${ZKSYS_HELP2MAN} --no-info --no-discard-stderr --section=${section}
            --version-string=${PROJECT_VERSION} --source=libzk-sys --name=${name}
            ${_inc_opt} --output=${_zk_man}/${target}.${section} $<TARGET_FILE:${target}>
    DEPENDS ${target} ${_inc_dep})
endfunction()

zksys_help2man(zksys 1 tools "show and set what libzk-sys sees: CPU, sysmon, time zone, clock"
  ${PROJECT_SOURCE_DIR}/cmake/zksys-man-include.cmake)
zksys_help2man(zksys-demo 1 tools "a host of the libzk-sys CPU monitor with threads of known load")
zksys_help2man(sysmond 8 standins "stand-in sysmon daemon for libzk-sys")
if(ZKSYS_STANDINS)
  zksys_manpage(clock.sh 1 standins
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/standins/clock/clock.sh.1 ${_zk_man}/clock.sh.1
    DEPENDS ${PROJECT_SOURCE_DIR}/standins/clock/clock.sh.1)
endif()
