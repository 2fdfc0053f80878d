# SPDX-License-Identifier: MIT
# Debian packages (cpack -G DEB in a build tree configured with
# CMAKE_INSTALL_PREFIX=/usr), one per install component:
#   libkavrimod1     the shared library (component runtime)
#   libkavrimod-dev  header, .so link, pkg-config file, CMake package, man3 (dev)
#   kavrimod-tools   kavri, kavrimod-sim and their manual pages (tools)
# Binaries are stripped; shared-library dependencies come from dpkg-shlibdeps
# (kavri's on libncursesw6 and libtinfo6 too: building needs libncurses-dev).
# And `uninstall`, the reverse of `cmake --install` of this build tree.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kavrimod)
set(CPACK_PACKAGE_VENDOR "The Kavrimod developers")
set(CPACK_PACKAGE_CONTACT "The Kavrimod developers <kavrimod@users.noreply.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tools link the library of this build, not yet an installed one.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/library)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libkavrimod${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "Kavrimod client library\n The library through which programs manage add-in cards served by the Kavrimod driver.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libkavrimod-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_COMPONENT_DEV_DESCRIPTION "Kavrimod client library: development files\n Header, pkg-config file, CMake package and reference manual pages.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME kavrimod-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "Kavrimod tools: kavri and the driver simulator kavrimod-sim\n The command-line tool for the cards, and a user-mode simulator of the driver and its cards for writing and testing clients without hardware.")

include(CPack)

# Each package carries the license as its Debian copyright file.
foreach(component runtime dev tools)
  string(TOUPPER ${component} upper)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE RENAME copyright
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME} COMPONENT ${component})
endforeach()

add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DMANIFEST=${PROJECT_BINARY_DIR}/install_manifest.txt -P ${PROJECT_SOURCE_DIR}/cmake/uninstall.cmake
  COMMENT "Removing the files that cmake --install put in place")
