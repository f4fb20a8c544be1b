# Read by cpack once for each kind of package it makes: the .deb takes the components named in
# CPACK_KELMOR_DEB_PROJECTS, Debian's copyright file and changelog in place of LICENSE.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_INSTALL_CMAKE_PROJECTS ${CPACK_KELMOR_DEB_PROJECTS})
endif()
