# SPDX-License-Identifier: MIT
# cmake -DPREFIX=DIR -DBUILD=DIR -P staging_install.cmake - what a firmware
# build stages of the library: its lib and dev components, into a fresh
# prefix.
file(REMOVE_RECURSE ${PREFIX})
foreach(_c lib dev)
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX} --component ${_c}
    RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "install of component ${_c} failed")
  endif()
endforeach()
