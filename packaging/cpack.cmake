# Read by cpack once for each kind of package it makes.  The .debs: one for each component of
# CPACK_KELMOR_DEB_COMPONENTS, each with its own description (its first line its summary), and
# Debian's copyright file and changelog in place of LICENSE.  The tarball: everything.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL ${CPACK_KELMOR_DEB_COMPONENTS})
  unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
  # libkelmor1 as cpack installs it to package it, where dpkg-shlibdeps finds the library that
  # the module links.
  set(prefix "${CPACK_PACKAGING_INSTALL_PREFIX}") # /usr, the DEB generator's, where not set
  if(NOT prefix)
    set(prefix /usr)
  endif()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
      "${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/Linux/DEB/${CPACK_PACKAGE_FILE_NAME}/lib${prefix}/${CPACK_KELMOR_LIBDIR}")
  # libkelmor1's Depends on the libraries it links, from dpkg-shlibdeps run here: cpack's own
  # run would add maintainer scripts that call ldconfig, which the package's trigger does.
  set(sd "${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/shlibdeps-lib")
  file(REMOVE_RECURSE "${sd}")
  file(WRITE "${sd}/debian/control" "")
  execute_process(COMMAND dpkg-shlibdeps -O --ignore-missing-info "${CPACK_KELMOR_SHARED}"
                  WORKING_DIRECTORY "${sd}" OUTPUT_VARIABLE linked ERROR_VARIABLE why
                  RESULT_VARIABLE failed)
  if(failed OR NOT linked MATCHES "^shlibs:Depends=([^\n]+)")
    message(FATAL_ERROR "dpkg-shlibdeps on ${CPACK_KELMOR_SHARED}: ${why}${linked}")
  endif()
  set(CPACK_DEBIAN_LIB_PACKAGE_DEPENDS "${CPACK_DEBIAN_LIB_PACKAGE_DEPENDS}, ${CMAKE_MATCH_1}")
  set(CPACK_DEBIAN_LIB_PACKAGE_SHLIBDEPS OFF)
endif()
