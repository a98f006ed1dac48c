# SPDX-License-Identifier: MIT
# Manual pages. zksys, zksys-demo and sysmond describe themselves in their
# --help, so their pages are made from it by help2man and cannot drift from
# the programs; clock.sh's page is written by hand beside the script. Pages
# are compressed with gzip -9n, as Debian wants them, and installed with the
# program's component. A cross build cannot run the programs it builds and
# makes no pages.
if(CMAKE_CROSSCOMPILING)
  return()
endif()
find_program(ZKSYS_HELP2MAN help2man)
set(_zk_man ${CMAKE_BINARY_DIR}/man)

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

# zksys_help2man(TARGET SECTION COMPONENT NAME) - the page of TARGET's --help.
function(zksys_help2man target section comp name)
  if(NOT TARGET ${target})
    return()
  endif()
  if(NOT ZKSYS_HELP2MAN)
    message(STATUS "help2man not found: no manual page for ${target}")
    return()
  endif()
  zksys_manpage(${target} ${section} ${comp}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_zk_man}
    COMMAND ${ZKSYS_HELP2MAN} --no-info --no-discard-stderr --section=${section}
            --version-string=${PROJECT_VERSION} --source=libzk-sys --name=${name}
            --output=${_zk_man}/${target}.${section} $<TARGET_FILE:${target}>
    DEPENDS ${target})
endfunction()

zksys_help2man(zksys 1 tools "show and set what libzk-sys sees: CPU, sysmon, time zone, clock")
zksys_help2man(zksys-demo 1 tools "a host of the libzk-sys CPU monitor with threads of known load")
zksys_help2man(sysmond 8 standins "stand-in sysmon daemon for libzk-sys")
if(ZKSYS_STANDINS)
  zksys_manpage(clock.sh 1 standins
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/standins/clock/clock.sh.1 ${_zk_man}/clock.sh.1
    DEPENDS ${PROJECT_SOURCE_DIR}/standins/clock/clock.sh.1)
endif()
