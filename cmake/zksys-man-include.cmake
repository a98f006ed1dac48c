# SPDX-License-Identifier: MIT
# cmake -DZKSYS=PROGRAM -DOUT=FILE -P zksys-man-include.cmake - the
# help2man include file of zksys's page: a COMMANDS section with the
# --help of every subcommand, so that the page names every subcommand and
# option as the program itself does, and the EXIT STATUS table of its
# top-level help.
set(_cmds "top" "sys" "sysmon cpu" "sysmon get" "sysmon set" "tz" "tz set" "tz dst"
  "tz remove" "clock" "clock set" "export")

# roff(TEXT OUTVAR) - TEXT safe in a no-fill block
function(roff text out)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(_page "[COMMANDS]\n")
foreach(_c IN LISTS _cmds)
  separate_arguments(_args UNIX_COMMAND "${_c}")
  execute_process(COMMAND ${ZKSYS} ${_args} --help OUTPUT_VARIABLE _help RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "zksys ${_c} --help failed")
  endif()
  roff("${_help}" _help)
  string(APPEND _page ".SS \"zksys ${_c}\"\n.nf\n${_help}.fi\n")
endforeach()

execute_process(COMMAND ${ZKSYS} --help OUTPUT_VARIABLE _top RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0 OR NOT _top MATCHES "\nExit status:\n(.*)$")
  message(FATAL_ERROR "zksys --help has no exit status table")
endif()
string(REPLACE "\n    " " " _table "${CMAKE_MATCH_1}")
string(REGEX REPLACE "(^|\n)  ([0-9]+) ([^\n]*)" "\\1.TP\n.B \\2\n\\3" _table "${_table}")
string(APPEND _page "[EXIT STATUS]\n${_table}")
file(WRITE ${OUT} "${_page}")
