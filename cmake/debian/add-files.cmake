# SPDX-License-Identifier: MIT
# Run by CPack after it installed each component into its staging folder:
# add the files every Debian package carries. The CPACK_ZKSYS_* values come
# from cmake/ZkSysPackage.cmake. (file(INSTALL) would add DESTDIR, which
# CPack leaves set to the last staging folder.)
function(zk_add_file src dst)
  get_filename_component(_dir ${dst} DIRECTORY)
  file(MAKE_DIRECTORY ${_dir})
  file(COPY_FILE ${src} ${dst})
  file(CHMOD ${dst} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()

set(_list ${CPACK_ZKSYS_PACKAGES})
while(_list)
  list(POP_FRONT _list _comp _pkg)
  set(_root ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${_comp})
  if(NOT IS_DIRECTORY ${_root})
    continue()
  endif()
  set(_share ${_root}${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_ZKSYS_DATAROOTDIR})
  zk_add_file(${CPACK_ZKSYS_DEB_DOC}/copyright ${_share}/doc/${_pkg}/copyright)
  zk_add_file(${CPACK_ZKSYS_DEB_DOC}/changelog.gz ${_share}/doc/${_pkg}/changelog.gz)
  if(EXISTS ${CPACK_ZKSYS_DEB_SRC}/${_pkg}.lintian-overrides)
    zk_add_file(${CPACK_ZKSYS_DEB_SRC}/${_pkg}.lintian-overrides
      ${_share}/lintian/overrides/${_pkg})
  endif()
endwhile()
