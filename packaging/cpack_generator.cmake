# Read by cpack once per generator: the .deb also installs the "deb" component.
if(CPACK_GENERATOR STREQUAL "DEB")
  list(GET CPACK_INSTALL_CMAKE_PROJECTS 0 rvx_build_dir)
  list(GET CPACK_INSTALL_CMAKE_PROJECTS 1 rvx_project)
  list(APPEND CPACK_INSTALL_CMAKE_PROJECTS "${rvx_build_dir}" "${rvx_project}" deb /)
endif()
